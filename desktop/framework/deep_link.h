// Deep links: the program's URL schemes registered with the desktop, and the links it was started with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/config/module_settings.h"

namespace tolm::desktop::framework {

struct DeepLinkRegistration {
  std::filesystem::path data_home;    // where applications/<identifier>-handler.desktop is written
  std::filesystem::path config_home;  // where mimeapps.list names it the handler of each scheme
  std::string identifier;
  std::string name;
  std::filesystem::path program;
};

// Makes the program the desktop's handler of each scheme ("tolm" → x-scheme-handler/tolm). Other lines of
// mimeapps.list are kept.
base::Status register_url_schemes(const DeepLinkRegistration& reg, const std::vector<std::string>& schemes);

// True when mimeapps.list names this program's entry as the handler of the scheme.
bool is_registered(const DeepLinkRegistration& reg, const std::string& scheme);

// The desktop schemes of the "deep-link" module's settings ({"desktop": {"schemes": ["tolm"]}}).
std::vector<std::string> deep_link_schemes(const config::ModuleSettings& settings);

// The arguments after argv[0] that are URLs of one of the schemes ("tolm://open?x" for "tolm").
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace tolm::desktop::framework
