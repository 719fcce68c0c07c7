/*
 * Wraps the pidfd system calls: Open obtains the descriptor, and the other methods poll it for the
 * exit or signal through it. A failed open or signal comes back as an error with the errno text.
 */
#include "desktop/src/platform/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolm::desktop::platform {

base::Result<PidFd> PidFd::Open(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::Fail(base::Error::New(std::string("pidfd_open: ") + std::strerror(errno)));
  return PidFd(pid, UniqueFd(fd));
}

bool PidFd::Alive() const {
  // An empty handle counts as ended, here and in WaitExit.
  if (!fd_) return false;
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  // The pidfd turns readable when the process exits, before anybody reaps it.
  return ::poll(&p, 1, 0) == 0;
}

bool PidFd::WaitExit(int timeout_ms) const {
  if (!fd_) return true;
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

base::Status PidFd::Signal(int sig) const {
  // With a null siginfo the kernel fills in the same details as for kill.
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) {
    return base::Fail(base::Error::New(std::string("pidfd_send_signal: ") + std::strerror(errno)));
  }
  return base::Ok();
}

}  // namespace tolm::desktop::platform
