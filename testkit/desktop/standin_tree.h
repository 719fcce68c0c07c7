// A temporary folder with stand-in services installed under the services' names, as beside the shell's executable.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/sqlite/test_temp_dir.h"

namespace testkit {

class StandinTree {
 public:
  StandinTree() : root_(dir_.File("")) {}

  const std::filesystem::path& root() const { return root_; }

  // Copies the stand-in program to root/subdir/name (a copy, so the kernel reports that very path for it).
  std::filesystem::path Install(const std::string& name, const std::string& subdir = "") const {
    const auto dir = subdir.empty() ? root_ : root_ / subdir;
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::filesystem::copy_file(TOLM_STANDIN_PATH, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  base::sqlite::testing::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace testkit
