// Settings of the window framework's modules, keyed by module ("deep-link", "updater").
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/value.hpp>

namespace tolm::desktop::config {

using ModuleSettings = std::unordered_map<std::string, boost::json::value>;

// "deep-link": the desktop scheme "tolm"; "updater": the one manifest endpoint and the public key.
ModuleSettings module_settings(std::string_view update_endpoint, std::string_view update_public_key);

}  // namespace tolm::desktop::config
