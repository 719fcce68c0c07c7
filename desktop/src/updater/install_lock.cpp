#include "desktop/src/updater/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolm::desktop::updater {
namespace {

base::Error LockFailed(const std::filesystem::path& root, int error) {
  return base::Error::New("cannot lock " + root.string() + ": " + std::strerror(error));
}

// The lock taken with `how`; nothing when LOCK_NB finds it held.
base::Result<std::optional<base::UniqueFd>> Lock(const std::filesystem::path& root, int how) {
  // Close-on-exec: a service started meanwhile must not carry the lock.
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(LockFailed(root, errno));
  int rc;
  do {
    rc = ::flock(fd.get(), how);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<base::UniqueFd>(std::move(fd));
  if (errno == EWOULDBLOCK) return std::optional<base::UniqueFd>();
  return base::Fail(LockFailed(root, errno));
}

}  // namespace

base::Result<InstallRootLock> InstallRootLock::Acquire(const std::filesystem::path& root) {
  auto got = Lock(root, LOCK_EX);
  if (!got) return base::Fail(got.error());
  return InstallRootLock(std::move(**got));
}

base::Result<std::optional<InstallRootLock>> InstallRootLock::TryAcquire(const std::filesystem::path& root) {
  auto got = Lock(root, LOCK_EX | LOCK_NB);
  if (!got) return base::Fail(got.error());
  if (!*got) return std::optional<InstallRootLock>();
  return std::optional<InstallRootLock>(InstallRootLock(std::move(**got)));
}

}  // namespace tolm::desktop::updater
