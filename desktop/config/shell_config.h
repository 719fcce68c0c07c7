// The shell's built-in configuration record.
#pragma once

#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "desktop/config/module_settings.h"
#include "desktop/config/security_settings.h"
#include "desktop/config/window_definition.h"

namespace tolm::desktop::config {

struct AppSettings {
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool with_global_scripting = true;  // pages reach the framework through its global object
  // No tray icon is configured.
};

struct BuildSettings {
  boost::urls::url dev_url;  // the console's development server
  std::string frontend_dist;  // relative to the shell's project directory
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;  // shipped beside the shell's executable, started as its local services
};

struct ShellConfig {
  AppSettings app;
  PackagingSettings bundle;
  std::string identifier;
  BuildSettings build;
  std::string product_name;
  std::string version;
  std::optional<std::string> main_binary_name;
  ModuleSettings plugins;
};

}  // namespace tolm::desktop::config
