// One shell per data directory. A second shell started beside a running one would sweep the first one's services
// as leftovers; it must find out before it touches anything and leave.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "desktop/src/platform/unique_fd.h"

namespace tolm::desktop::shell_env {

inline constexpr const char* kInstanceLockFile = "shell.lock";
// A shell that restarts itself starts the new process before the old one ends; the new one waits this long.
inline constexpr std::chrono::milliseconds kInstanceWait{5000};

// Creates the data directory when it is missing, for the user alone; a failure is left to the first writer to meet.
void make_data_dir(const std::filesystem::path& data_dir);

class InstanceLock {
 public:
  // Takes the exclusive lock on data_dir/shell.lock (creating the folder), waiting up to `wait` for a shell that
  // is ending. nullopt when another shell holds it all that time; an error naming the file when it cannot be
  // opened or locked at all, since then nobody can tell whether another shell runs.
  static base::Result<std::optional<InstanceLock>> Acquire(const std::filesystem::path& data_dir,
                                                           std::chrono::milliseconds wait = kInstanceWait);

 private:
  explicit InstanceLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;  // the lock lives as long as this descriptor; it is not inherited by children
};

}  // namespace tolm::desktop::shell_env
