// A process named by a pidfd: it keeps naming the same process after that process has ended, so a signal sent
// through it can never reach a later process that happens to get the same id.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/error.h"
#include "desktop/src/platform/unique_fd.h"

namespace tolm::desktop::platform {

class PidFd {
 public:
  PidFd() = default;
  // Takes a pidfd for the process that has this id now.
  static base::Result<PidFd> Open(pid_t pid);

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // False once the process has ended (a zombie counts as ended).
  bool Alive() const;
  // Sends a signal to that very process; an error once it is gone.
  base::Status Signal(int sig) const;
  // Waits until the process has ended, at most `timeout_ms`; true when it has.
  bool WaitExit(int timeout_ms) const;

 private:
  PidFd(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  pid_t pid_ = 0;
  UniqueFd fd_;
};

}  // namespace tolm::desktop::platform
