/*
 * Lets one process at a time own a data directory, by means of a lock file that holds the owner's
 * process id. acquireDataDirLock first tries to publish its own pid; if the name is taken, it
 * reads the holder and either refuses because that process is alive or replaces the file while
 * holding an flock on the directory. Success yields a release function that reads the file again
 * before deleting it.
 */
#include "gateway/core/db/sqlite/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gateway/core/pkg/proclive/alive.h"

namespace tolm::gateway::core::sqlite {
namespace {

// The code travels as a payload, so callers such as IsExists test the number and not the message.
base::Error SysError(std::string what, int code) {
  return base::Error::With(SystemCallError{code}, fmt::format("{}: {}", what, std::strerror(code)));
}

bool IsExists(const base::Error& err) {
  const auto* sys = err.As<SystemCallError>();
  return sys != nullptr && sys->code == EEXIST;
}

// "/data/tolm.db.lock" gives "/data", "/tolm.db.lock" gives "/", and a bare "tolm.db.lock" gives
// ".". The temporary file goes there because a hard link can't cross file systems.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<lock name>.<random decimal>.tmp" in the lock's directory, created exclusively.
base::Result<std::pair<std::string, int>> CreateTemp(const std::string& lock_path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = DirOf(lock_path);
  const std::string name = BaseOf(lock_path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = fmt::format("{}/{}.{}.tmp", dir, name, rng() % 10'000'000'000ULL);
    // O_EXCL makes a taken name fail with EEXIST, which leads to another random number; a
    // different error ends the search at once.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{tmp, fd};
    if (errno != EEXIST) return base::Fail(SysError(fmt::format("open {}", tmp), errno));
  }
  return base::Fail(base::Error::New(fmt::format("create temporary lock file in {}: no free name", dir)));
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError(fmt::format("write {}", path), errno));
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Holds an exclusive advisory lock on a directory for its lifetime: reclaimers of one lock file take turns.
class DirGuard {
 public:
  static base::Result<DirGuard> Lock(const std::string& dir) {
    // An flock belongs to the open file description, and each call opens its own, so two threads
    // of one process also exclude each other.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(SysError(fmt::format("open {}", dir), errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(SysError(fmt::format("flock {}", dir), err));
    }
    return DirGuard(fd);
  }
  // The source is left with -1, so its destructor doesn't close the descriptor and drop the lock
  // early.
  DirGuard(DirGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirGuard& operator=(DirGuard&&) = delete;
  ~DirGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }

 private:
  explicit DirGuard(int fd) : fd_(fd) {}
  int fd_;
};

ReleaseFunc MakeRelease(std::string lock_path, int64_t own) {
  return [lock_path = std::move(lock_path), own] {
    // A missing file reads as 0, which is never this process's pid, so a second run deletes
    // nothing.
    if (readLockPID(lock_path) == own) ::unlink(lock_path.c_str());
  };
}

}  // namespace

std::string DataDirLockedError::Error() const {
  return fmt::format(
      "sqlite data dir lock {} is already held by a running process (pid {}). Only one process may own the tolm "
      "SQLite store at a time \u2014 stop the other process or point this one at a different data dir.",
      base::Quote(LockPath), HeldByPID);
}

base::Error NewDataDirLockedError(std::string lock_path, int64_t held_by_pid) {
  DataDirLockedError err{std::move(lock_path), held_by_pid};
  std::string text = err.Error();
  return base::Error::With(std::move(err), std::move(text));
}

base::Status publishLock(const std::string& lock_path, int64_t pid) {
  auto temp = CreateTemp(lock_path);
  if (!temp) return base::Fail(temp.error());
  const auto& [tmp, fd] = *temp;
  base::Status result = WriteAll(fd, std::to_string(pid), tmp);
  // Closed before the link is made, as close can report a late write error. An earlier write error
  // is kept in preference to this one.
  if (::close(fd) != 0 && result) result = base::Fail(SysError(fmt::format("close {}", tmp), errno));
  // A link fails when the name exists, where a rename would silently replace the holder's file.
  // Readers never see a half-written pid under the lock name.
  if (result && ::link(tmp.c_str(), lock_path.c_str()) != 0) {
    result = base::Fail(SysError(fmt::format("link {} {}", tmp, lock_path), errno));
  }
  ::unlink(tmp.c_str());  // the lock name, when made, keeps the content through its own link
  return result;
}

int64_t readLockPID(const std::string& lock_path) {
  std::ifstream in(lock_path, std::ios::binary);
  if (!in) return 0;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  const char* ws = " \t\n\r\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return 0;
  auto last = text.find_last_not_of(ws);
  std::string_view digits(text.data() + first, last - first + 1);
  // from_chars accepts a minus sign but no plus sign, so "+42" needs this to read as 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole text must be one number: "12abc" stops at the a and gives 0, as does a value too
  // large for int64_t.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return pid;
}

base::Result<ReleaseFunc> acquireDataDirLock(const std::string& lock_path) {
  const int64_t own = ::getpid();
  auto published = publishLock(lock_path, own);
  if (published) return MakeRelease(lock_path, own);
  if (!IsExists(published.error())) return base::Fail(base::Error::Wrap("acquire sqlite lock", published.error()));

  int64_t holder = readLockPID(lock_path);
  // Must come before the liveness test: this process is alive, so it would otherwise be refused by
  // its own lock.
  if (holder == own) return MakeRelease(lock_path, own);
  if (proclive::IsAlive(holder)) return base::Fail(NewDataDirLockedError(lock_path, holder));

  // The holder has exited or the file names nobody: reclaim once. Deleting by name is only safe while nobody
  // else reclaims: a second reclaimer that saw the same dead holder would otherwise delete the first one's fresh
  // lock and take it too. So reclaimers take turns, and each looks at the holder again in its turn.
  auto guard = DirGuard::Lock(DirOf(lock_path));
  if (!guard) return base::Fail(base::Error::Wrap("acquire sqlite lock (reclaim)", guard.error()));
  holder = readLockPID(lock_path);
  if (holder == own) return MakeRelease(lock_path, own);
  if (proclive::IsAlive(holder)) return base::Fail(NewDataDirLockedError(lock_path, holder));
  ::unlink(lock_path.c_str());
  // The guard is held until return, so the next reclaimer reads the pid published here.
  auto reclaimed = publishLock(lock_path, own);
  if (reclaimed) return MakeRelease(lock_path, own);
  // First attempts to publish don't take the directory guard, so a newcomer can claim the name
  // between the unlink and this link. It then counts as the holder, and its pid is read for the
  // error.
  if (IsExists(reclaimed.error())) return base::Fail(NewDataDirLockedError(lock_path, readLockPID(lock_path)));
  return base::Fail(base::Error::Wrap("acquire sqlite lock (reclaim)", reclaimed.error()));
}

}  // namespace tolm::gateway::core::sqlite
