/*
 * Runs the program as a child process with a controlled environment and its standard output in a
 * temporary file, and finds service processes through /proc. Exited is the one place that reaps
 * the child and records its status; ExitCode only reads that record, so it gives -1 until Exited
 * has returned true.
 */
#include "desktop/tests/session/shell_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "testkit/eventually.h"
#include "testkit/read_file.h"

extern char** environ;

namespace tolm::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<pid_t> ServicesOf(const fs::path& folder) {
  std::set<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries without a readable exe link are skipped. The link holds a resolved path, so the
    // folder must be given without symlinks to match.
    const auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec ||
        (exe != (folder / "tolm-daemon").lexically_normal() && exe != (folder / "tolm-gateway").lexically_normal())) {
      continue;
    }
    // A zombie is no longer running.
    const std::string stat = testkit::ReadFile(e.path() / "stat");
    // The name in parentheses may itself contain ')', so the last one counts. In "42 (tolm-daemon)
    // Z 1" it is at 15 and the state at 17.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
    pids.insert(std::stoi(e.path().filename().string()));
  }
  return pids;
}

Shell::Shell(const fs::path& exe, const fs::path& xdg_data, std::vector<std::string> extra_env,
             uint16_t channel_port, std::vector<std::string> args) {
  std::vector<std::string> env;
  // What the run sets replaces what this process has: a variable given twice would be read from its first entry.
  std::vector<std::string> replaced{"XDG_DATA_HOME=", "API_PORT=", "CHANNEL_PORT="};
  // Keeping the '=' makes "FOO=" match FOO but not FOOBAR. Each extra entry must have the form
  // NAME=value.
  for (const auto& e : extra_env) replaced.push_back(e.substr(0, e.find('=') + 1));
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (std::ranges::none_of(replaced, [&](const std::string& r) { return v.starts_with(r); })) env.emplace_back(v);
  }
  env.push_back("XDG_DATA_HOME=" + xdg_data.string());
  env.push_back("API_PORT=" + std::to_string(testkit::FreePort()));
  env.push_back("CHANNEL_PORT=" + std::to_string(channel_port));
  for (auto& e : extra_env) env.push_back(std::move(e));
  std::vector<char*> envp;
  // These pointers reach into the strings of env, which must stay unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = exe.string();
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string output = (fs::temp_directory_path() / "tolm-shell-output-XXXXXX").string();
  // Fills in the X's in place and creates the file, so the child's open needs no O_CREAT.
  const int fd = ::mkstemp(output.data());
  if (fd >= 0) ::close(fd);
  output_ = output;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_TRUNC, 0);
  // A failed spawn leaves -1, which makes the destructor skip the kill.
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Shell::~Shell() {
  if (pid_ > 0 && !Exited(0ms)) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child so that no zombie remains.
    Exited(5s);
  }
  std::error_code ec;
  fs::remove(output_, ec);
}

std::string Shell::Output() const { return testkit::ReadFile(output_); }

void Shell::Signal(int sig) { ::kill(pid_, sig); }

bool Shell::Exited(std::chrono::milliseconds bound) {
  // A child can be reaped only once, so later calls answer from the kept status.
  if (status_) return true;
  return testkit::EventuallyWithin(bound, [&] {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = st;
    return true;
  });
}

// A run ended by a signal has no exit code and also gives -1.
int Shell::ExitCode() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }

}  // namespace tolm::desktop
