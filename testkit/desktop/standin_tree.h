// A temporary folder with stand-in services installed under the services' names, as beside the shell's executable.
// At its end it stops every process still running a program it installed, so that no test leaves a service behind
// (a shell killed by a test, a leftover a sweep was meant to end, a test that failed half-way).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite/test_temp_dir.h"
#include "desktop/src/platform/proc_list.h"

namespace testkit {

class StandinTree {
 public:
  StandinTree() : root_(std::filesystem::canonical(dir_.File(""))) {}
  ~StandinTree() { StopAll(); }
  StandinTree(const StandinTree&) = delete;
  StandinTree& operator=(const StandinTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Copies the stand-in program to root/subdir/name (a copy, so the kernel reports that very path for it).
  std::filesystem::path Install(const std::string& name, const std::string& subdir = "") {
    const auto dir = subdir.empty() ? root_ : root_ / subdir;
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::filesystem::copy_file(TOLM_STANDIN_PATH, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    if (std::find(installed_.begin(), installed_.end(), path.string()) == installed_.end()) {
      installed_.push_back(path.string());
    }
    return path;
  }

  // Starts `program` in the background through a shell that exits at once, with `env` ("NAME=value ...") before it,
  // so that the process is nobody's child: the way a service of a crashed shell is left behind. Returns its id
  // (0 when it could not be started); stopped at the tree's end like every installed program.
  static uint32_t StartOrphan(const std::filesystem::path& program, const std::string& env = "") {
    const std::string cmd = env + " '" + program.string() + "' </dev/null >/dev/null 2>&1 & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    unsigned pid = 0;
    if (std::fscanf(p, "%u", &pid) != 1) pid = 0;
    ::pclose(p);
    return pid;
  }

  // Kills every process that runs one of the installed programs and waits until each has ended.
  void StopAll() const {
    auto running = tolm::desktop::platform::ListProcessesByExe(installed_);
    for (auto& p : running) (void)p.handle.Signal(SIGKILL);
    for (auto& p : running) (void)p.handle.WaitExit(10'000);
  }

 private:
  base::sqlite::testing::TempDir dir_;
  std::filesystem::path root_;
  std::vector<std::string> installed_;
};

}  // namespace testkit
