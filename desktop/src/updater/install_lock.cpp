#include "desktop/src/updater/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/duration.h"
#include "desktop/src/lib/shell_log.h"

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

// How often a held root is tried again.
constexpr auto kRetry = std::chrono::milliseconds(50);

// "process {pid}" for the process that holds an flock on the root, as the kernel's lock table names it; "another
// process" when it names none.
std::string Holder(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return "another process";
  // A line of the table: "1: FLOCK  ADVISORY  WRITE {pid} {major}:{minor}:{inode} 0 EOF"; a waiter's has "->"
  // after the number, and so no match.
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if ((fields >> number >> kind >> mode >> access >> pid >> file) && kind == "FLOCK" && file == id) {
      return "process " + pid;
    }
  }
  return "another process";
}

}  // namespace

base::Result<InstallRootLock> InstallRootLock::Acquire(const std::filesystem::path& root,
                                                       std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool told = false;
  for (;;) {
    auto got = Lock(root, LOCK_EX | LOCK_NB);
    if (!got) return base::Fail(got.error());
    if (*got) return InstallRootLock(std::move(**got));
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Error::New("cannot lock " + root.string() + ": still held by " + Holder(root) +
                                         " after " + base::FormatDuration(bound)));
    }
    if (!told) {
      told = true;
      log::Target(log::kUpdater)->info("[updater] waiting up to {} for the install lock of {}, held by {}",
                                       base::FormatDuration(bound), root.string(), Holder(root));
    }
    std::this_thread::sleep_for(kRetry);
  }
}

base::Result<std::optional<InstallRootLock>> InstallRootLock::TryAcquire(const std::filesystem::path& root) {
  auto got = Lock(root, LOCK_EX | LOCK_NB);
  if (!got) return base::Fail(got.error());
  if (!*got) return std::optional<InstallRootLock>();
  return std::optional<InstallRootLock>(InstallRootLock(std::move(**got)));
}

}  // namespace tolm::desktop::updater
