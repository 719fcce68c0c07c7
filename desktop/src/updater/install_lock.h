// One install or clean-up at a time over an installed application's root, across processes too: two shells can run
// from the same root. The lock is an flock on the root folder itself, so it adds nothing to the root, and a process
// that dies lets go of it with its last descriptor.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tolm::desktop::updater {

// How long an install waits for another process's install or clean-up: far longer than either takes, so that only a
// holder that hangs makes it give up (and the next check try again).
inline constexpr std::chrono::seconds kInstallLockWait{60};

class InstallRootLock {
 public:
  // Waits until no one else holds the root, for at most `bound`. When it is held, logs once what it waits for (the
  // root and, where the system names it, the holding process); after the bound, an error that says the same.
  static base::Result<InstallRootLock> Acquire(const std::filesystem::path& root,
                                               std::chrono::milliseconds bound = kInstallLockWait);
  // Nothing when someone else holds it now.
  static base::Result<std::optional<InstallRootLock>> TryAcquire(const std::filesystem::path& root);

 private:
  explicit InstallRootLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // the root, open for the lock; closing it lets go
};

}  // namespace tolm::desktop::updater
