// Answers the console pages' requests under the app's own origin from the embedded assets: route fallbacks, a
// content type per file, and for pages a policy of their own with fresh nonces.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/config/console_assets.h"

namespace tolm::desktop::framework {

// What a page writes where the framework puts a fresh nonce for the script or the style directive.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TOLM_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOLM_STYLE_NONCE__";

struct ServedAsset {
  std::string path;  // the table key that answered
  std::string mime;
  std::string body;
  std::optional<std::string> csp;  // pages only
};

// The table key for a request path: one trailing "/" dropped, percent-decoded, empty meaning "index.html",
// components joined by "/" after a leading "/".
std::string asset_key(std::string_view request_path);

// The content type of a file, by its extension.
std::string_view mime_type(std::string_view path);

// The configured policy extended for one response: the script and style directives receive their nonces and the
// hashes of their kind (added with 'self' when the policy lacks them); a directive with nothing to receive stays.
std::string page_policy(std::string_view csp, const std::vector<config::PolicyHash>& hashes,
                        const std::vector<std::string>& script_nonces, const std::vector<std::string>& style_nonces);

class AssetServer {
 public:
  using NonceSource = std::function<std::string()>;

  // `csp` empty means no policy is configured. The default nonce source draws 64 random bits, in decimal.
  AssetServer(const config::ConsoleAssets& assets, std::string csp, NonceSource nonces = {});

  // The file for a request path, trying the path, path + ".html", path + "/index.html" and "index.html".
  base::Result<ServedAsset> Serve(std::string_view request_path) const;

 private:
  void ReplacePlaceholders(std::string& page, std::string_view placeholder,
                                  std::vector<std::string>& nonces) const;

  const config::ConsoleAssets& assets_;
  std::string csp_;
  NonceSource nonces_;
};

}  // namespace tolm::desktop::framework
