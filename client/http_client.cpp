/*
 * Performs one blocking GET per call through libcurl and gathers status, headers and body into an
 * HttpResponse. Get() makes its own curl handle and Exchange, and the two callbacks fill that
 * Exchange while curl_easy_perform runs. Calls share only the default headers, which are not
 * changed after construction.
 */
#include "client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tolm::client {

namespace {

// curl's global setup has to come before the first handle, and call_once keeps clients built on
// several threads from running it together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  HttpResponse response;
};

// Called once per chunk, so it appends. Returning any count other than the one received would make
// curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * n);
  return size * n;
}

// Gets one header line per call, the status line and the closing blank line included; the blank
// one has no colon and is dropped. The split is at the first colon, so "Host: a:80" gives "Host"
// and "a:80".
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // an interim answer (100 Continue) is followed by the real one
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

HttpClient::HttpClient(Headers default_headers) : default_headers_(std::move(default_headers)) { GlobalInit(); }

base::Result<HttpResponse> HttpClient::Get(const std::string& url, const Headers& headers,
                                           std::optional<std::chrono::milliseconds> bound) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(base::Error::New("http client: cannot create a request"));
  curl_slist* list = nullptr;
  for (const auto& [k, v] : default_headers_) list = curl_slist_append(list, (k + ": " + v).c_str());
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // curl keeps the pointer and does not copy the list, so the list must live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

  Exchange ex;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // curl reads a timeout of 0 as no limit, so a bound of 0 or less is raised to 1 ms.
  if (bound) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, bound->count())));

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A status of 0 means no answer arrived. If the connection drops after a 200, the status is set,
  // so the partial body is returned with body_error instead.
  if (rc != CURLE_OK && status == 0) return base::Fail(base::Error::New(curl_easy_strerror(rc)));
  ex.response.status = static_cast<uint16_t>(status);
  if (rc != CURLE_OK) ex.response.body_error = base::Error::New(curl_easy_strerror(rc));
  return std::move(ex.response);
}

}  // namespace tolm::client
