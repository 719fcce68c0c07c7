/*
 * Fetches a release manifest and then a package over https with libcurl, holding each body wholly
 * in memory. Build checks the endpoints and parses the key; Check goes through the endpoints and
 * gives the first 2xx body to ParseManifest; DownloadAndInstall takes the resulting Release,
 * verifies the downloaded bytes with the stored key and passes them to InstallAppFolder. Each
 * request gets a curl handle of its own, so the two operations share only the settings and the
 * key.
 */
#include "desktop/src/updater/platform_updater.h"

#include <curl/curl.h>

#include <memory>

#include <boost/json/parse.hpp>

#include "base/time.h"
#include "desktop/src/updater/app_install.h"

namespace tolm::desktop::updater {
namespace {

struct Fetched {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string* body;
  size_t cap;
  bool over = false;
};

// A return value smaller than the chunk makes libcurl abort the transfer, so the cap holds while
// data arrives, not only at the end. With a cap of 10 and 8 bytes held, a chunk of 2 is kept and a
// chunk of 3 ends the transfer.
size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body->size() + size * n > sink->cap) {
    sink->over = true;
    return 0;
  }
  sink->body->append(data, size * n);
  return size * n;
}

// Only transport failures and the cap are errors here. An answer with any HTTP status is returned,
// and the caller judges it.
base::Result<Fetched> FetchHttps(const std::string& url, size_t cap, const UpdaterSettings& s) {
  if (!url.starts_with("https://")) return base::Fail(base::Error::New("updater: refusing a non-https URL " + base::Quote(url)));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(base::Error::New("updater: cannot create an HTTP handle"));
  CURL* h = curl.get();
  Fetched out;
  Sink sink{&out.body, cap};
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // The prefix test above sees only the first URL; without this limit a redirect could lead to
  // plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // This bounds the whole transfer, not idle time: at the default 600 s, a package of the full 512
  // MiB needs about 0.9 MiB/s.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tolm-desktop-updater");
  curl_blob ca{};
  if (!s.extra_ca_pem.empty()) {
    // With NOCOPY libcurl reads the PEM text in place, so the settings must stay alive and
    // unchanged until the transfer ends.
    ca = {const_cast<char*>(s.extra_ca_pem.data()), s.extra_ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc, because a chunk refused by Write also makes rc an error, whose text would
  // hide the real cause.
  if (sink.over) return base::Fail(base::Error::New("updater: " + url + ": more than " + std::to_string(cap) + " bytes"));
  if (rc != CURLE_OK) {
    return base::Fail(base::Error::New("updater: " + url + ": " + (err[0] ? std::string(err) : curl_easy_strerror(rc))));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

const boost::json::string* StringMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

base::Result<std::optional<Release>> ParseManifest(std::string_view json, const config::SemVer& current,
                                                   std::string_view target, std::string_view kind) {
  auto bad = [](std::string_view what) { return base::Fail(base::Error::New("updater: manifest: " + std::string(what))); };
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(json, ec);
  if (ec || !doc.is_object()) return bad("not a JSON object");
  const boost::json::object& o = doc.as_object();
  const boost::json::string* version = StringMember(o, "version");
  if (!version) return bad("missing \"version\"");
  // A leading "v" is common in release tooling.
  std::string_view vtext = *version;
  if (vtext.starts_with('v')) vtext.remove_prefix(1);
  auto offered = config::SemVer::Parse(vtext);
  if (!offered) return base::Fail(base::Error::Wrap("updater: manifest", offered.error()));
  Release r;
  r.version = offered->Text();
  if (const auto* notes = StringMember(o, "notes")) r.notes = std::string(*notes);
  if (const boost::json::value* date = o.if_contains("pub_date"); date && !date->is_null()) {
    if (!date->is_string() || !base::Time::ParseRFC3339(date->as_string())) return bad("invalid \"pub_date\"");
    r.pub_date = std::string(date->as_string());
  }
  const boost::json::value* platforms = o.if_contains("platforms");
  if (!platforms || !platforms->is_object()) return bad("missing \"platforms\"");
  // Comes after the checks on version, date and platforms, so a malformed manifest is an error
  // even when it offers nothing newer. An equal or older version stops here, before this
  // platform's entry is looked up.
  if (config::Compare(*offered, current) <= 0) return std::optional<Release>();
  const std::string preferred = std::string(target) + "-" + std::string(kind);
  const boost::json::value* entry = platforms->as_object().if_contains(preferred);
  // For target linux-x86_64 and kind app, linux-x86_64-app is tried first and linux-x86_64 second.
  // The fallback needs the first key to be absent; a value there that is not an object is an
  // error.
  if (!entry) entry = platforms->as_object().if_contains(target);
  if (!entry || !entry->is_object()) return bad("no entry for platform " + base::Quote(target));
  const auto* url = StringMember(entry->as_object(), "url");
  const auto* signature = StringMember(entry->as_object(), "signature");
  if (!url) return bad("missing \"url\"");
  if (!signature) return bad("missing \"signature\"");
  r.url = std::string(*url);
  r.signature = std::string(*signature);
  return std::optional<Release>(std::move(r));
}

base::Result<PlatformUpdater> PlatformUpdater::Build(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return base::Fail(base::Error::New("updater: no update endpoint configured"));
  for (const std::string& e : settings.endpoints) {
    if (!e.starts_with("https://")) {
      return base::Fail(base::Error::New("updater: the update endpoint must use https: " + base::Quote(e)));
    }
  }
  auto key = ParseMinisignKey(settings.pubkey);
  if (!key) return base::Fail(base::Error::Wrap("updater: public key", key.error()));
  return PlatformUpdater(std::move(settings), *key);
}

// Transport errors and statuses outside 2xx move on to the next endpoint. The first 2xx answer is
// final, so a manifest that does not parse ends the check with its error.
base::Result<std::optional<Release>> PlatformUpdater::Check() const {
  std::optional<base::Error> last;
  for (const std::string& endpoint : settings_.endpoints) {
    auto got = FetchHttps(endpoint, settings_.max_manifest, settings_);
    if (!got) {
      last = got.error();
      continue;
    }
    if (got->status == 204) return std::optional<Release>();
    if (got->status < 200 || got->status > 299) {
      last = base::Error::New("updater: " + endpoint + " answered status " + std::to_string(got->status));
      continue;
    }
    return ParseManifest(got->body, settings_.current, settings_.target, settings_.installer_kind);
  }
  // Build refuses an empty endpoint list, so the loop ran at least once and set last before
  // control gets here.
  return base::Fail(*last);
}

base::Status PlatformUpdater::DownloadAndInstall(const Release& release) const {
  auto got = FetchHttps(release.url, settings_.max_package, settings_);
  if (!got) return base::Fail(got.error());
  if (got->status < 200 || got->status > 299) {
    return base::Fail(base::Error::New("updater: download answered status " + std::to_string(got->status)));
  }
  // The package stays in memory until it is known to be the signer's.
  if (auto ok = VerifyMinisign(key_, got->body, release.signature); !ok) return ok;
  return InstallAppFolder(settings_.app_dir, release.version, got->body, {}, settings_.install_lock_wait);
}

}  // namespace tolm::desktop::updater
