#include "desktop/src/shell_env/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace tolm::desktop::shell_env {

std::optional<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& data_dir,
                                                  std::chrono::milliseconds wait) {
  std::error_code ec;
  // The data directory holds the services' keys and messages: only the user may enter it.
  if (std::filesystem::create_directories(data_dir, ec)) {
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  }
  platform::UniqueFd fd(::open((data_dir / kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return InstanceLock(std::move(fd));
}

}  // namespace tolm::desktop::shell_env
