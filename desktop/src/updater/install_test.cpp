// Installing swaps the files under the running program, and the restart runs the new one.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/sqlite/test_temp_dir.h"
#include "desktop/src/updater/platform_updater.h"
#include "testkit/read_file.h"
#include "testkit/eventually.h"

namespace tolm::desktop::updater {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) { return testkit::ReadFile(p); }

TEST(Install, TheRestartRunsTheVersionSwappedInUnderTheRunningProgram) {
  base::sqlite::testing::TempDir dir;
  const fs::path installed = dir.File("tolm_desktop"), package = dir.File("package"), log = dir.File("log");
  fs::copy_file(TOLM_UPDATE_PROBE, installed);
  std::ofstream(package) << "#!/bin/sh\necho \"new $1\" >> \"$1\"\n";
  const std::string cmd = "'" + installed.string() + "' '" + log.string() + "' '" + package.string() + "'";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the old process ends with 0 once the new one is started
  ASSERT_TRUE(testkit::Eventually([&] { return Read(log).size() > 4; }));
  EXPECT_EQ(Read(log), "old\nnew " + log.string() + "\n");
  EXPECT_EQ(Read(installed), Read(package));
  EXPECT_FALSE(fs::exists(dir.File(".tolm_desktop.update")));
}

}  // namespace
}  // namespace tolm::desktop::updater
