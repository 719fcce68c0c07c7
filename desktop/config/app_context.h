// Everything the shell hands to its window framework when the application is created, built once in code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/config/console_assets.h"
#include "desktop/config/default_icon.h"
#include "desktop/config/global_scripts.h"
#include "desktop/config/permission_authority.h"
#include "desktop/config/semver.h"
#include "desktop/config/shell_config.h"

namespace tolm::desktop::config {

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  ShellConfig config;
  PackageIdentity package;
  std::optional<std::vector<uint8_t>> icon;  // encoded image bytes; absent
  Icon default_window_icon;
  PermissionAuthority authority;
  std::unique_ptr<const ConsoleAssets> assets;
  const GlobalScripts* scripts;
};

// Builds the whole record from values in code. Throws (a panic) when the development URL, the version or a window
// pattern does not parse, which only a broken build can cause.
AppContext build_app_context(ConsoleAssets assets);

// Runs `build` on a thread of its own with an 8 MiB stack and returns what it built. A thread that cannot be created
// is a panic ("unable to create thread with 8MiB stack"); a build that panics ends the process with exit code 101
// after one line on standard error.
AppContext run_on_context_thread(std::function<AppContext()> build);

inline constexpr size_t kContextThreadStack = 8u << 20;

}  // namespace tolm::desktop::config
