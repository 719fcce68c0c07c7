// Desktop entry files (the freedesktop.org format) through which the program starts at login and handles its URL
// scheme, and the user folders they live in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolm::desktop::framework {

// $XDG_CONFIG_HOME, else $HOME/.config; $XDG_DATA_HOME, else $HOME/.local/share.
base::Result<std::filesystem::path> config_home();
base::Result<std::filesystem::path> data_home();

// The Exec value that runs `program` with `args`: each word quoted, with the format's escapes. An error for a
// word with a line break.
base::Result<std::string> exec_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// Writes the file atomically (a temporary beside it, then a rename), creating its folder.
base::Status write_file(const std::filesystem::path& path, std::string_view text);

// Start at login: one entry in the autostart folder, named after the app identifier.
class Autostart {
 public:
  Autostart(std::filesystem::path config_home, std::string identifier, std::string name,
            std::filesystem::path program);
  base::Result<bool> IsEnabled() const;
  base::Status Enable() const;
  base::Status Disable() const;
  std::filesystem::path EntryPath() const;

 private:
  std::filesystem::path config_home_;
  std::string identifier_, name_;
  std::filesystem::path program_;
};

}  // namespace tolm::desktop::framework
