// The program's run: the console registration, the application context, the shell's folders and log, the one-shell
// guard, the window framework with the command handler and set-up, and the run loop. It ends the process.
#pragma once

#include <filesystem>
#include <string_view>

namespace tolm::desktop::shell {

struct ShellDirs {
  std::filesystem::path app_data;  // the user's data folder joined with the app identifier
  std::filesystem::path data;      // app_data/data
  std::filesystem::path logs;      // data/logs
};

// From the user's data folder ($XDG_DATA_HOME, else ~/.local/share); a panic when there is none.
ShellDirs ResolveShellDirs(std::string_view identifier);

[[noreturn]] void run();

}  // namespace tolm::desktop::shell
