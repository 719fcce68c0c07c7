// The data-directory lock: a file beside the database holding the owning gateway's process id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace tolm::gateway::core::sqlite {

// Payload of the error returned when a running process holds the lock. Its text is Error().
struct DataDirLockedError {
  std::string LockPath;
  int64_t HeldByPID = 0;  // 0 when the file could not be read or held no number

  std::string Error() const;
};

// The error value carrying a DataDirLockedError, with its text.
base::Error NewDataDirLockedError(std::string lock_path, int64_t held_by_pid);

// Payload of a failed system call inside the lock protocol, so that "the lock file already exists" can be told
// apart from other failures.
struct SystemCallError {
  int code = 0;  // errno
};

// Deletes the lock file while it still names this process; otherwise leaves it alone. Harmless when run twice.
using ReleaseFunc = std::function<void()>;

// Takes the lock at lock_path for this process, reclaiming it once when its holder is dead or unreadable.
// Fails with a DataDirLockedError, or with "acquire sqlite lock: ..." / "acquire sqlite lock (reclaim): ...".
base::Result<ReleaseFunc> acquireDataDirLock(const std::string& lock_path);

// Publishes pid at lock_path atomically: a complete temporary file hard-linked to the lock name, which fails with
// EEXIST (as a SystemCallError payload) when the lock file exists. The temporary name is always removed.
base::Status publishLock(const std::string& lock_path, int64_t pid);

// The process id held in the lock file, surrounding white space ignored; 0 when it cannot be read or parsed.
int64_t readLockPID(const std::string& lock_path);

}  // namespace tolm::gateway::core::sqlite
