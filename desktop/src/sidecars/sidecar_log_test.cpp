/*
 * Exercises the log files on a real temporary directory: naming and modes, pruning, appending, and
 * failure to create. Start times are passed in, so names and their sort order are fixed. The
 * helpers read back the directory's file names and a file's bytes, and the checks rest on those
 * and on stat.
 */
#include "desktop/src/sidecars/sidecar_log.h"

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"

namespace tolm::desktop::sidecars {
namespace {

std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SidecarLogTest, NamedAfterTheStartTimeInNanosecondsAndPrivate) {
  base::sqlite::testing::TempDir tmp;
  // Neither "data" nor "logs" exists yet, so this also covers the creation of nested directories.
  const std::filesystem::path logs = tmp.File("data/logs");
  const auto path = open_sidecar_log(logs, "tolm-daemon", static_cast<unsigned __int128>(1765871234567890123ULL));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "tolm-daemon-1765871234567890123.log");
  EXPECT_EQ(std::filesystem::file_size(*path), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Zero needs its own case in the decimal conversion, whose loop would otherwise yield an empty
  // number.
  EXPECT_EQ(open_sidecar_log(logs, "tolm-daemon", 0)->filename(), "tolm-daemon-0.log");
}

TEST(SidecarLogTest, KeepsTheTwentyGreatestNamesOfTheServiceOnly) {
  base::sqlite::testing::TempDir tmp;
  const std::filesystem::path logs = tmp.File("logs");
  std::filesystem::create_directories(logs);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next step.
  auto touch = [&](const std::string& name) { std::ofstream(logs / name) << "x"; };
  // 25 daemon files: 24 numbered ones and one whose name is not a number but sorts among them by its text.
  for (int i = 10; i < 34; ++i) touch("tolm-daemon-17000000000000000" + std::to_string(i) + ".log");
  touch("tolm-daemon-x.log");
  touch("tolm-daemon-9.log");  // fewer digits, yet sorts after the "1..." names by text
  touch("tolm-daemon-1.txt");
  touch("tolm-gateway-1.log");
  // Text beginning "18" sorts after the "17" names, so the new file is not among those pruned.
  const auto path = open_sidecar_log(logs, "tolm-daemon", static_cast<unsigned __int128>(1800000000000000000ULL));
  ASSERT_TRUE(path.has_value());
  const auto names = Names(logs);
  int daemon_logs = 0;
  for (const auto& n : names) daemon_logs += n.starts_with("tolm-daemon-") && n.ends_with(".log");
  EXPECT_EQ(daemon_logs, 20);
  // The 7 smallest names went (27 before: 25 + the "9" one + the new one).
  for (int i = 10; i < 17; ++i) EXPECT_FALSE(names.contains("tolm-daemon-17000000000000000" + std::to_string(i) + ".log"));
  // With 27 files and 20 kept, the names ending in 10 to 16 go, which makes 17 the smallest
  // survivor.
  EXPECT_TRUE(names.contains("tolm-daemon-1700000000000000017.log"));
  EXPECT_TRUE(names.contains("tolm-daemon-x.log"));
  EXPECT_TRUE(names.contains("tolm-daemon-9.log"));
  EXPECT_TRUE(names.contains("tolm-daemon-1800000000000000000.log"));
  // The wrong suffix here and the other service's prefix below keep these files out of both the
  // count and the removal.
  EXPECT_TRUE(names.contains("tolm-daemon-1.txt"));
  EXPECT_TRUE(names.contains("tolm-gateway-1.log"));
}

TEST(SidecarLogTest, LinesAreAppendedAndAVanishedFileIsCreatedAgain) {
  base::sqlite::testing::TempDir tmp;
  const auto path = open_sidecar_log(tmp.File("logs"), "tolm-gateway", 5);
  ASSERT_TRUE(path.has_value());
  append_sidecar_log_line(*path, "first");
  // An empty line still writes its line feed, hence the second "\n" in the expected text.
  append_sidecar_log_line(*path, "");
  EXPECT_EQ(Read(*path), "first\n\n");
  // The appender holds only the path, so the next call creates the file again with just the new
  // line.
  std::filesystem::remove(*path);
  append_sidecar_log_line(*path, "again");
  EXPECT_EQ(Read(*path), "again\n");
}

TEST(SidecarLogTest, UnwritableDirectoryGivesNoFile) {
  base::sqlite::testing::TempDir tmp;
  // A plain file stands where a directory is needed. mkdir on "a-file" itself gives EEXIST, which
  // is accepted, but "a-file/logs" then fails with ENOTDIR, so no path is returned.
  std::ofstream(tmp.File("a-file")) << "x";
  EXPECT_FALSE(open_sidecar_log(tmp.File("a-file/logs"), "tolm-daemon").has_value());
  append_sidecar_log_line(tmp.File("a-file/logs/x.log"), "lost");  // silent
}

}  // namespace
}  // namespace tolm::desktop::sidecars
