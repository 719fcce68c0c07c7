/*
 * Turns a request path into a file of the embedded assets and, for pages, a matching policy. Serve
 * normalizes the path to a key, tries it and its fallbacks in order, and fills the page's
 * placeholders; the nonces collected there go into page_policy, which parses the configured
 * policy, extends it and joins it again. The body must therefore be filled before the policy is
 * built. The server itself changes no state between requests; a nonce source may keep its own.
 */
#include "desktop/framework/asset_server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <tuple>

#include "base/mime_type.h"
#include "base/strconv.h"

namespace tolm::desktop::framework {
namespace {

// Turns "%20" into 2 * 16 + 0 = 32, a space. An escape that is cut short or not hexadecimal stays
// as written, so "%zz" passes through.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 && base::HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string RandomNonce() {
  uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    throw std::runtime_error("no random bytes for a policy nonce");
  }
  return std::to_string(n);
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> ParsePolicy(std::string_view csp) {
  std::vector<Directive> out;
  size_t start = 0;
  // A start equal to the size is an empty last part; start = end + 1 then passes the size and ends
  // the loop. Parts without words are dropped, so a trailing semicolon adds nothing.
  while (start <= csp.size()) {
    size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::vector<std::string> words;
    std::string_view part = csp.substr(start, end - start);
    for (size_t i = 0; i < part.size();) {
      while (i < part.size() && part[i] == ' ') ++i;
      size_t j = part.find(' ', i);
      if (j == std::string_view::npos) j = part.size();
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) out.push_back({words[0], std::vector<std::string>(words.begin() + 1, words.end())});
    start = end + 1;
  }
  return out;
}

void Extend(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& additions) {
  // Creating a directive would take its requests out of default-src's reach, so one with nothing
  // to add is left alone.
  if (additions.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back({std::string(name), {}});
    it = policy.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  it->sources.insert(it->sources.end(), additions.begin(), additions.end());
}

}  // namespace

std::string asset_key(std::string_view request_path) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  // Decoded before it is split, so an encoded slash separates components too: "/a%2Fb" gives
  // "/a/b".
  const std::string decoded = PercentDecode(p);
  std::string key;
  for (size_t i = 0; i < decoded.size();) {
    size_t j = decoded.find('/', i);
    if (j == std::string::npos) j = decoded.size();
    if (j > i) (key += '/') += decoded.substr(i, j - i);
    i = j + 1;
  }
  return key.empty() ? "/index.html" : key;
}

std::string_view mime_type(std::string_view path) {
  const std::string_view mime = base::MimeTypeByExtension(path);
  return mime.empty() ? "application/octet-stream" : mime;
}

std::string page_policy(std::string_view csp, const std::vector<config::PolicyHash>& hashes,
                        const std::vector<std::string>& script_nonces, const std::vector<std::string>& style_nonces) {
  std::vector<Directive> policy = ParsePolicy(csp);
  for (const auto& [name, kind, nonces] :
       {std::tuple{"script-src", config::HashKind::kScript, &script_nonces},
        std::tuple{"style-src", config::HashKind::kStyle, &style_nonces}}) {
    std::vector<std::string> additions;
    for (const std::string& n : *nonces) additions.push_back("'nonce-" + n + "'");
    for (const config::PolicyHash& h : hashes) {
      if (h.kind == kind) additions.emplace_back(h.text);
    }
    Extend(policy, name, additions);
  }
  std::string out;
  for (const Directive& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) (out += ' ') += s;
  }
  return out;
}

// Keeps a reference to assets, which must outlive the server.
AssetServer::AssetServer(const config::ConsoleAssets& assets, std::string csp, NonceSource nonces)
    : assets_(assets), csp_(std::move(csp)), nonces_(nonces ? std::move(nonces) : NonceSource(&RandomNonce)) {}

void AssetServer::ReplacePlaceholders(std::string& page, std::string_view placeholder,
                                             std::vector<std::string>& nonces) const {
  // The search goes on behind the inserted nonce, so inserted text is not scanned again. Each
  // occurrence draws its own nonce.
  for (size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    nonces.push_back(nonces_());
    page.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
}

base::Result<ServedAsset> AssetServer::Serve(std::string_view request_path) const {
  const std::string key = asset_key(request_path);
  // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last
  // lets a route without a file reach the console page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& path : candidates) {
    auto found = assets_.Lookup(path);
    if (!found) continue;
    // An entry whose lookup reports an error ends the search with that error instead of falling
    // back to another file.
    if (!*found) return base::Fail(base::Error::Wrap("asset " + path, found->error()));
    ServedAsset asset{path, std::string(mime_type(path)), std::move(**found), std::nullopt};
    if (path.ends_with(".html") && !csp_.empty()) {
      std::vector<std::string> script_nonces, style_nonces;
      ReplacePlaceholders(asset.body, kScriptNoncePlaceholder, script_nonces);
      ReplacePlaceholders(asset.body, kStyleNoncePlaceholder, style_nonces);
      // Hashes are looked up by the path that answered, not the one requested: a route served by
      // "/index.html" needs that page's hashes.
      asset.csp = page_policy(csp_, assets_.PolicyHashes(path), script_nonces, style_nonces);
    }
    return asset;
  }
  return base::Fail(base::Error::New("asset not found: " + std::string(request_path)));
}

}  // namespace tolm::desktop::framework
