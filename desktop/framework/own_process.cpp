#include "desktop/framework/own_process.h"

#include "desktop/framework/app_layout.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

extern char** environ;

namespace tolm::desktop::framework {

base::Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::New("own executable: " + ec.message()));
  // Once an update has replaced the file, the kernel marks the running image as deleted; the path is the same.
  std::string text = path.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
  return path;
}

base::Result<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return base::Fail(base::Error::New("own arguments: cannot read /proc/self/cmdline"));
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    const size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

base::Status restart_process() {
  auto own = own_executable();
  if (!own) return base::Fail(own.error());
  // Through the layout's "current" link: after an update that is the new version's program.
  const std::filesystem::path exe = launch_path(*own);
  auto args = own_arguments();
  if (!args) return base::Fail(args.error());
  std::vector<char*> argv;
  for (std::string& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The new process starts clean: no pipe or socket of this one leaks into it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(std::string(kRelaunchVariable) + "=")) envp.push_back(*e);
  }
  std::string mark = std::string(kRelaunchVariable) + "=1";
  envp.push_back(mark.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::Error::New("restart: " + std::string(std::strerror(rc))));
  std::fflush(nullptr);
  _exit(0);
}

bool take_relaunch_mark() {
  const bool relaunched = std::getenv(kRelaunchVariable) != nullptr;
  ::unsetenv(kRelaunchVariable);
  return relaunched;
}

}  // namespace tolm::desktop::framework
