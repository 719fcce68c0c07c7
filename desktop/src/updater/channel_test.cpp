/*
 * Runs a table of environment and file values through update_channel, with a real channel file in
 * a temporary directory written, or left out, for each row.
 */
#include "desktop/src/updater/channel.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"

namespace tolm::desktop::updater {
namespace {

TEST(UpdateChannel, EnvironmentThenFileThenStable) {
  base::sqlite::testing::TempDir dir;
  const std::filesystem::path data = dir.File("");
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {"  beta \n", "nightly", "beta"},
      {"Beta", std::nullopt, "Beta"},
      {" \t ", "nightly\n", "nightly"},
      {std::nullopt, "  two\nlines  ", "two\nlines"},
      {std::nullopt, "", "stable"},
      {std::nullopt, " \n", "stable"},
      {std::nullopt, std::nullopt, "stable"},
  };
  for (const auto& c : cases) {
    // The rows share one directory: without this, a row that has no file would run against the
    // file of the row before.
    std::filesystem::remove(data / kChannelFile);
    if (c.file) std::ofstream(data / kChannelFile) << *c.file;
    EXPECT_EQ(update_channel(c.env, data), c.want) << c.env.value_or("<unset>") << " / " << c.file.value_or("<none>");
  }
}

}  // namespace
}  // namespace tolm::desktop::updater
