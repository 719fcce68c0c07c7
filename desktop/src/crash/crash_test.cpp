#include "desktop/src/crash/crash.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "base/sqlite/test_temp_dir.h"

namespace tolm::desktop::crash {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string Report(uint64_t n) { return "shell-" + std::to_string(n) + ".log"; }

TEST(CrashReports, LayoutAndName) {
  EXPECT_EQ(ReportText("thread 'main' panicked at a.cpp:1:2:\nboom\nmore", "0# f\n1# g"),
            "thread 'main' panicked at a.cpp:1:2:\nboom\nmore\n\nbacktrace:\n0# f\n1# g\n");
  EXPECT_EQ(ReportName(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1765000000123456789))),
            "shell-1765000000123456789.log");
  EXPECT_EQ(ReportName(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-5))), "shell-0.log");
}

TEST(CrashReports, PruningKeepsTheNewestTwentyAndTouchesNothingElse) {
  base::sqlite::testing::TempDir dir;
  const fs::path folder = dir.File("crashes");
  fs::create_directories(folder);
  for (uint64_t i = 0; i < 25; ++i) Touch(folder / Report(1700000000000000000 + i));
  for (const char* other : {"shell-1.txt", "report-1.log", "notes", "shell-.LOG"}) Touch(folder / other);
  Touch(folder / "shell-zz.log");  // letters sort after digits: it outlives the real reports

  PruneReports(folder);
  std::set<std::string> want = {"shell-1.txt", "report-1.log", "notes", "shell-.LOG", "shell-zz.log"};
  for (uint64_t i = 6; i < 25; ++i) want.insert(Report(1700000000000000000 + i));
  EXPECT_EQ(Names(folder), want);
}

TEST(CrashReports, TwentyPresentAndOneNewLeavesTwenty) {
  base::sqlite::testing::TempDir dir;
  const fs::path base = dir.File("");
  fs::create_directories(base / "crashes");
  for (uint64_t i = 0; i < 20; ++i) Touch(base / "crashes" / Report(1700000000000000000 + i));
  WriteReport(base, "text", std::chrono::system_clock::time_point(std::chrono::nanoseconds(1800000000000000000)));
  const auto names = Names(base / "crashes");
  EXPECT_EQ(names.size(), 20u);
  EXPECT_TRUE(names.contains(Report(1800000000000000000)));
  EXPECT_FALSE(names.contains(Report(1700000000000000000)));
  EXPECT_TRUE(names.contains(Report(1700000000000000001)));
}

TEST(CrashReports, AFolderThatCannotBeCreatedIsSwallowed) {
  base::sqlite::testing::TempDir dir;
  Touch(dir.File("file"));
  WriteReport(dir.File("file"), "text", std::chrono::system_clock::now());  // base is a file: nothing, no throw
  EXPECT_FALSE(fs::exists(dir.File("file") + "/crashes"));
}

struct ProbeRun {
  int code;
  std::string err;
};

// The probe's exit code and what it wrote to standard error.
ProbeRun RunProbe(const std::string& base, const std::string& mode) {
  const std::string cmd = std::string(TOLM_CRASH_PROBE) + " '" + base + "' " + mode + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CrashReports, APanicOnAThreadWritesOneReportAndReachesThePreviousHandler) {
  base::sqlite::testing::TempDir dir;
  const std::string base = dir.File("data");
  const ProbeRun run = RunProbe(base, "hooked");
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("previous handler ran"), std::string::npos);
  const auto names = Names(base + "/crashes");
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_TRUE(name.starts_with("shell-") && name.ends_with(".log")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", 6), name.size() - 4) << name;
  std::ifstream in(base + "/crashes/" + name, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string head = "thread 'panicker' panicked at ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const size_t info_end = text.find("\n\nbacktrace:\n");
  ASSERT_NE(info_end, std::string::npos) << text;
  EXPECT_NE(text.substr(0, info_end).find("crash_probe.cpp:"), std::string::npos) << text.substr(0, info_end);
  EXPECT_TRUE(text.substr(0, info_end).ends_with(":\nfirst line\nsecond line")) << text.substr(0, info_end);
  EXPECT_GT(text.size(), info_end + 13);  // a stack trace follows
  EXPECT_EQ(text.back(), '\n');
}

TEST(CrashReports, APanicBeforeTheHookWritesNothing) {
  base::sqlite::testing::TempDir dir;
  const ProbeRun run = RunProbe(dir.File("data"), "unhooked");
  EXPECT_EQ(run.code, 3);
  EXPECT_FALSE(fs::exists(dir.File("data") + "/crashes"));
}

}  // namespace
}  // namespace tolm::desktop::crash
