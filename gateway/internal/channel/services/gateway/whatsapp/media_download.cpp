/*
 * Turns a media URL into its bytes. A "data:" URL is decoded in place; any other URL is parsed,
 * limited to http and https, and fetched by one blocking libcurl call. That call reports back
 * through two callbacks sharing one Transfer: OnBody gathers the body and flags an oversize one,
 * OnProgress polls the caller's context. Once the call returns, the flag, the curl code and the
 * status are tested in a fixed order to choose the error text.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/media_download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "base/data_url.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

struct Transfer {
  const base::Context* ctx;
  int64_t max_bytes;
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The sum is tested before appending, so the body never grows past max_bytes, while a body of
  // exactly max_bytes passes.
  if (static_cast<int64_t>(t->body.size() + n) > t->max_bytes) {
    // libcurl reports the short count below only as a write error, so this flag is what later
    // tells an oversize body from other failures.
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this
// while no data arrives, so a silent host can't outlast a cancelled context.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

base::Error TooLarge(int64_t max) { return base::Error::New(fmt::format("media download exceeds {} bytes", max)); }

}  // namespace

base::Result<std::string> downloadMediaFromURL(const base::Context& ctx, std::string_view url,
                                               const MediaDownloadLimits& limits) {
  if (url.size() >= 5 && url.starts_with("data:")) return base::DecodeDataURL(url, static_cast<size_t>(limits.max_bytes));
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return base::Fail(base::Error::New(fmt::format("failed to create request: {}", parsed.error().message())));
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return base::Fail(base::Error::New(fmt::format("failed to create request: unsupported URL scheme \"{}\"",
                                                   std::string(parsed->scheme()))));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail(base::Error::New("failed to create request: no HTTP handle"));
  Transfer t{&ctx, limits.max_bytes, {}, false};
  // A string_view need not end in a null byte, which c_str() guarantees for curl.
  const std::string target(url);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, limits.max_redirects);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // several threads run.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  // The progress callback is off by default; without this line OnProgress would not be called and
  // cancelling would have no effect.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  // Only the status of the last answer counts; the body of a failed answer is not wanted.
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 0L);
  const CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_FILESIZE_EXCEEDED || t.too_large) return base::Fail(TooLarge(limits.max_bytes));
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
    return base::Fail(base::Error::Wrap("failed to download media", *ctx.Err()));
  }
  if (rc != CURLE_OK) {
    // A read failure after the answer arrived is told apart from no answer at all.
    const std::string cause = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    // A refused or endless redirect leaves the status of the last redirect, such as 302, so a
    // non-zero status alone does not show that the media's own answer began.
    const bool answered = status != 0 && rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_TOO_MANY_REDIRECTS;
    return base::Fail(base::Error::New(
        fmt::format("{}: {}", answered ? "failed to read media body" : "failed to download media", cause)));
  }
  if (status != 200) return base::Fail(base::Error::New(fmt::format("media download returned status {}", status)));
  return std::move(t.body);
}

}  // namespace tolm::gateway::channel::whatsapp
