#include "desktop/src/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

extern char** environ;

namespace tolm::desktop::platform {

namespace {

base::Error Errno(std::string_view what, int err) {
  return base::Error::New(std::string(what) + ": " + std::strerror(err));
}

// Splits one stream into lines; the line end stays with its line.
class LineSplitter {
 public:
  LineSplitter(ProcessEvent::Kind kind, const ProcessEvents& events) : kind_(kind), events_(events) {}

  void Feed(std::string_view bytes) {
    size_t start = 0;
    for (;;) {
      const size_t nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (pending_.empty()) {
        Emit(std::string(bytes.substr(start, nl + 1 - start)));
      } else {
        pending_.append(bytes.substr(start, nl + 1 - start));
        Emit(std::move(pending_));
        pending_.clear();
      }
      start = nl + 1;
    }
    pending_.append(bytes.substr(start));
  }

  // A last line without a line end.
  void Flush() {
    if (!pending_.empty()) Emit(std::exchange(pending_, {}));
  }

 private:
  void Emit(std::string line) { events_.TrySend(ProcessEvent{.kind = kind_, .data = std::move(line)}); }

  ProcessEvent::Kind kind_;
  const ProcessEvents& events_;
  std::string pending_;
};

// Reads both output pipes until the process has ended and its output is drained, then reaps it and reports the end.
void ReadUntilExit(PidFd pidfd, UniqueFd out, UniqueFd err, ProcessEvents events) {
  LineSplitter out_lines(ProcessEvent::Kind::Stdout, events);
  LineSplitter err_lines(ProcessEvent::Kind::Stderr, events);
  std::array<char, 65536> buf;
  bool exited = false;

  // Reads what the pipe holds now; false once the pipe is at its end or failed.
  auto drain = [&](UniqueFd& fd, LineSplitter& lines) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) events.TrySend(ProcessEvent{.kind = ProcessEvent::Kind::Error, .data = Errno("read", errno).Text()});
      fd.Reset();
      return false;
    }
  };

  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    const int out_at = out ? static_cast<int>(n++) : -1;
    if (out) fds[out_at] = {out.get(), POLLIN, 0};
    const int err_at = err ? static_cast<int>(n++) : -1;
    if (err) fds[err_at] = {err.get(), POLLIN, 0};
    const int pid_at = !exited ? static_cast<int>(n++) : -1;
    if (!exited) fds[pid_at] = {pidfd.fd(), POLLIN, 0};
    if (n == 0) break;
    if (::poll(fds.data(), n, exited ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      events.TrySend(ProcessEvent{.kind = ProcessEvent::Kind::Error, .data = Errno("poll", errno).Text()});
      break;
    }
    if (out && fds[out_at].revents) drain(out, out_lines);
    if (err && fds[err_at].revents) drain(err, err_lines);
    // Once the process has ended, one more pass drains what it left in the pipes; a pipe that something else
    // still holds open is not waited for.
    if (exited) break;
    if (fds[pid_at].revents) exited = true;
  }
  out_lines.Flush();
  err_lines.Flush();

  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pidfd.pid()), &status, 0);
  } while (r < 0 && errno == EINTR);
  ProcessEvent end{.kind = ProcessEvent::Kind::Terminated};
  if (r > 0 && WIFEXITED(status)) end.code = WEXITSTATUS(status);
  if (r > 0 && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  events.TrySend(std::move(end));
  events.Close();
}

std::vector<std::string> Environment(const Command& command) {
  std::map<std::string, std::string> overrides;
  for (const auto& [k, v] : command.env) overrides[k] = v;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string key(entry.substr(0, entry.find('=')));
    if (!overrides.contains(key)) env.emplace_back(entry);
  }
  // In the descriptor's order, the last pair of a repeated name winning.
  std::map<std::string, bool> written;
  for (auto it = command.env.rbegin(); it != command.env.rend(); ++it) {
    if (written.emplace(it->first, true).second) env.push_back(it->first + "=" + it->second);
  }
  return env;
}

struct Pipe {
  UniqueFd read, write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(Errno("pipe2", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

base::Status Child::WriteStdin(std::string_view bytes) {
  if (!stdin_) return base::Fail(base::Error::New("standard input is closed"));
  // Block SIGPIPE on this thread for the write, and take back a SIGPIPE it raised, so a closed pipe is an error.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = ::write(stdin_.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return base::Fail(Errno("write", err));
  if (static_cast<size_t>(n) != bytes.size()) return base::Fail(base::Error::New("write: short write"));
  return base::Ok();
}

base::Result<Spawned> Spawn(const Command& command) {
  auto in = MakePipe();
  auto out = MakePipe();
  auto err = MakePipe();
  if (!in) return base::Fail(in.error());
  if (!out) return base::Fail(out.error());
  if (!err) return base::Fail(err.error());

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  // Nothing else of the shell's reaches the service, not even what the shell's own parent left open without
  // close-on-exec: a held descriptor would keep a pipe, a socket or a lock alive for as long as the service runs.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (command.working_dir) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = Environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return base::Fail(Errno(command.program.string(), rc));
  in->read.Reset();
  out->write.Reset();
  err->write.Reset();

  // The child is ours and not reaped yet, so its id cannot have been reused.
  auto pidfd = PidFd::Open(pid);
  auto reader_pidfd = PidFd::Open(pid);
  if (!pidfd || !reader_pidfd) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Fail(pidfd ? reader_pidfd.error() : pidfd.error());
  }
  ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  ProcessEvents events(std::numeric_limits<size_t>::max());
  std::thread(ReadUntilExit, std::move(*reader_pidfd), std::move(out->read), std::move(err->read), events).detach();
  return Spawned{std::make_unique<Child>(std::move(*pidfd), std::move(in->write)), events};
}

}  // namespace tolm::desktop::platform
