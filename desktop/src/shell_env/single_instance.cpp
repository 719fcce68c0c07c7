/*
 * Keeps a data directory to one shell by an exclusive flock on a file inside it: the folder is
 * made first, then the file is opened, then the lock is tried until it is had or the wait runs
 * out. The lock belongs to the open descriptor, so a leftover file alone does not block a start.
 */
#include "desktop/src/shell_env/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tolm::desktop::shell_env {

void make_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // The data directory holds the services' keys and messages: only the user may enter it.
  if (std::filesystem::create_directories(data_dir, ec)) {
    // Runs only when the call above made the folder, so an existing one keeps the permissions it
    // has.
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  }
}

base::Result<std::optional<InstanceLock>> InstanceLock::Acquire(const std::filesystem::path& data_dir,
                                                                std::chrono::milliseconds wait) {
  make_data_dir(data_dir);
  const std::filesystem::path path = data_dir / kInstanceLockFile;
  const auto failed = [&](std::string_view what) {
    return base::Fail(base::Error::New(std::string(what) + " " + path.string() + ": " + std::strerror(errno)));
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return failed("cannot open the one-shell lock");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed("cannot lock the one-shell lock");
    // The time is checked after a failed try, so a wait of 0 still makes one attempt; a wait of
    // 100 ms makes about three, 50 ms apart.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<InstanceLock>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

}  // namespace tolm::desktop::shell_env
