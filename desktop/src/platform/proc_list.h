// The machine's process list through /proc: executable paths, liveness, and handles that stay bound to the process
// that was listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/platform/pidfd.h"

namespace tolm::desktop::platform {

struct ListedProcess {
  uint32_t pid = 0;
  std::string exe;  // the executable path as the kernel reports it, without a " (deleted)" suffix
  PidFd handle;     // taken while listing, checked against the same executable path
};

// Every process whose executable path equals one of `paths` byte for byte, in /proc order. A process whose path
// cannot be read, or that ends while it is being listed, is skipped.
std::vector<ListedProcess> ListProcessesByExe(const std::vector<std::string>& paths);

// The executable path of a process, " (deleted)" removed: an executable replaced on disk (by an update) still
// counts as the path it was started from.
std::optional<std::string> ExePath(uint32_t pid);

// The value of `name` in the environment the process was started with (as it was at its exec); nullopt when the
// variable is absent or the environment cannot be read (the process has ended, or belongs to another user).
std::optional<std::string> StartEnvValue(uint32_t pid, std::string_view name);

// The id of the process's parent now; nullopt once it has ended.
std::optional<uint32_t> ParentPid(uint32_t pid);

// True while a process with this id exists and has not ended; a zombie is dead.
bool pid_is_alive(uint32_t pid);

// The path of the running executable.
std::optional<std::string> SelfExe();

}  // namespace tolm::desktop::platform
