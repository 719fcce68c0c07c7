// The installed tolm_desktop program run as its own process by the session tests, and the services that its
// folder's programs run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testkit/free_port.h"

namespace tolm::desktop {

// Running processes (zombies aside) whose executable is `folder`/tolm-daemon or `folder`/tolm-gateway.
std::set<pid_t> ServicesOf(const std::filesystem::path& folder);

// One run of the installed program, with `args` after its name, its own ports and a user data folder of the test's.
// What it writes to standard output is kept. The destructor kills a run that is still going.
class Shell {
 public:
  Shell(const std::filesystem::path& exe, const std::filesystem::path& xdg_data, std::vector<std::string> extra_env = {},
        uint16_t channel_port = testkit::FreePort(), std::vector<std::string> args = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // True once the process ended within the bound; its exit code is kept.
  bool Exited(std::chrono::milliseconds bound);
  int ExitCode() const;
  // Its standard output so far: the log lines of a start that never became the shell of its data folder.
  std::string Output() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tolm::desktop
