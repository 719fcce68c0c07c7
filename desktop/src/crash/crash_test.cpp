/*
 * Tests crash reports at two levels. The text, name, writing and pruning functions are called
 * directly on temporary folders with fixed times. The hook itself ends the process, so it is tried
 * in a separate probe program, whose mode picks the kind of panic; the test then reads the exit
 * code, the error output and the report left on disk. A last direct test covers how the panic's
 * location is chosen.
 */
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

// A set, because a directory is listed in no particular order. A missing folder throws and so
// fails the test.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns.
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string Report(uint64_t n) { return "shell-" + std::to_string(n) + ".log"; }

TEST(CrashReports, LayoutAndName) {
  EXPECT_EQ(ReportText("thread 'main' panicked at a.cpp:1:2:\nboom\nmore", "0# f\n1# g"),
            "thread 'main' panicked at a.cpp:1:2:\nboom\nmore\n\nbacktrace:\n0# f\n1# g\n");
  // The name carries the full nanosecond count, and a time before the epoch is clamped to 0.
  EXPECT_EQ(ReportName(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1765000000123456789))),
            "shell-1765000000123456789.log");
  EXPECT_EQ(ReportName(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-5))), "shell-0.log");
}

// The 25 numbered files and "shell-zz.log" all match the pattern, which makes 26. Keeping 20
// removes the six smallest names, numbers 0 to 5. The numbers have equal length, so sorting by
// name is sorting by time.
TEST(CrashReports, PruningKeepsTheNewestTwentyAndTouchesNothingElse) {
  base::sqlite::testing::TempDir dir;
  const fs::path folder = dir.File("crashes");
  fs::create_directories(folder);
  for (uint64_t i = 0; i < 25; ++i) Touch(folder / Report(1700000000000000000 + i));
  // Each of these fails the prefix or the suffix test; "shell-.LOG" shows that case matters.
  for (const char* other : {"shell-1.txt", "report-1.log", "notes", "shell-.LOG"}) Touch(folder / other);
  Touch(folder / "shell-zz.log");  // letters sort after digits: it outlives the real reports

  PruneReports(folder);
  std::set<std::string> want = {"shell-1.txt", "report-1.log", "notes", "shell-.LOG", "shell-zz.log"};
  // 19 numbered reports remain, because "shell-zz.log" takes one of the twenty places.
  for (uint64_t i = 6; i < 25; ++i) want.insert(Report(1700000000000000000 + i));
  EXPECT_EQ(Names(folder), want);
}

TEST(CrashReports, TwentyPresentAndOneNewLeavesTwenty) {
  base::sqlite::testing::TempDir dir;
  const fs::path base = dir.File("");
  fs::create_directories(base / "crashes");
  for (uint64_t i = 0; i < 20; ++i) Touch(base / "crashes" / Report(1700000000000000000 + i));
  // The new report is written before pruning, so 21 files are counted and the oldest goes. The
  // late time makes the new name sort last, which keeps it from being pruned itself.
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

// What is left of a finished probe: its exit code, or -1 if the command did not end by exiting,
// and its output.
struct ProbeRun {
  int code;
  std::string err;
};

// The probe's exit code and what it wrote to standard error.
ProbeRun RunProbe(const std::string& base, const std::string& mode) {
  // Standard error is merged into standard output because the pipe reads only the latter. The
  // quotes keep a path with spaces in one piece.
  const std::string cmd = std::string(TOLM_CRASH_PROBE) + " '" + base + "' " + mode + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Read to the end before closing, so a probe with much output is not cut off and cannot block on
  // a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Each report says where the panic was thrown, and its stack trace names the function that threw: for a task too,
// whose trace is taken before anything is unwound.
TEST(CrashReports, APanicOnAThreadOrABackgroundTaskWritesOneReportAndReachesThePreviousHandler) {
  struct Case {
    const char* mode;
    // For a task this is the name cut to 15 bytes: "tolm-daemon readiness" becomes "tolm-daemon
    // rea". The log line still gives the full name.
    const char* thread;   // the name the report gives the panicking thread
    const char* message;  // the panic's message, the last lines of the panic information
    // Null for a plain thread: the hook logs a line only for a thread that is running a shell
    // task.
    const char* logged;   // the shell's log line, when there is one
    const char* thrower;  // the function that threw, named in the stack trace
  } cases[] = {
      {"hooked", "panicker", "first line\nsecond line", nullptr, "PanicOnAThread"},
      {"task", "tolm-daemon rea", "boom on a task", "task tolm-daemon readiness panicked: boom on a task",
       "PanicOnATask"},
      // Not the shell's own panic type: the place is found in the trace.
      {"task-foreign", "tolm-daemon rea", "index 7 past the end",
       "task tolm-daemon readiness panicked: index 7 past the end", "ThrowOnATask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    base::sqlite::testing::TempDir dir;
    const std::string base = dir.File("data");
    const ProbeRun run = RunProbe(base, c.mode);
    // Without a previous handler the hook would end in std::abort, so a regular exit with 3 shows
    // that the earlier handler got control.
    EXPECT_EQ(run.code, 3);
    EXPECT_NE(run.err.find("previous handler ran"), std::string::npos) << run.err;
    if (c.logged) {
      EXPECT_NE(run.err.find(c.logged), std::string::npos) << run.err;
    }
    const auto names = Names(base + "/crashes");
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    EXPECT_TRUE(name.starts_with("shell-") && name.ends_with(".log")) << name;
    // Index 6 is just past "shell-", so the first character that is not a digit must be the dot of
    // ".log".
    EXPECT_EQ(name.find_first_not_of("0123456789", 6), name.size() - 4) << name;
    std::ifstream in(base + "/crashes/" + name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = std::string("thread '") + c.thread + "' panicked at ";
    ASSERT_TRUE(text.starts_with(head)) << text;
    // The empty line and the heading split the report; the panic's own message may span lines, so
    // a single line break would not do.
    const size_t info_end = text.find("\n\nbacktrace:\n");
    ASSERT_NE(info_end, std::string::npos) << text;
    const std::string info = text.substr(0, info_end);
    // For the foreign exception this place can only come from the stack trace, as the exception
    // does not carry one.
    EXPECT_NE(info.find("crash_probe.cpp:"), std::string::npos) << info;
    EXPECT_TRUE(info.ends_with(std::string(":\n") + c.message)) << info;
    // 13 is the length of the separator: two line breaks, the ten characters of "backtrace:" and
    // one more line break.
    const std::string trace = text.substr(info_end + 13);
    EXPECT_NE(trace.find(c.thrower), std::string::npos) << trace;
    EXPECT_NE(trace.find("crash_probe.cpp:"), std::string::npos) << trace;
    EXPECT_EQ(text.back(), '\n');
  }
}

// The place of a panic: the shell's own panic knows it; another exception's comes from the stack trace's throw.
TEST(CrashReports, ThePanicInformationSaysWhereItHappened) {
  // Passed to Panic explicitly, so the expected text can be built from the same location instead
  // of the line where the exception is made.
  const std::source_location here = std::source_location::current();
  const std::string own = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                          std::to_string(here.column());
  // Covers the order of choice: a Panic's own location beats `throw_site`, any other exception
  // takes `throw_site`, and an empty one gives "<unknown>". The thrown 42 has no message to read,
  // and the null pointer stands for a terminate call with no exception in flight.
  struct Case {
    const char* name;
    std::exception_ptr panic;
    const char* throw_site;
    std::string where;
    const char* message;
  } cases[] = {
      {"own panic", std::make_exception_ptr(Panic("boom", here)), "elsewhere.cpp:9", own, "boom"},
      {"another exception", std::make_exception_ptr(std::out_of_range("oops")), "a.cpp:12", "a.cpp:12", "oops"},
      {"no throw in the trace", std::make_exception_ptr(std::out_of_range("oops")), "", "<unknown>", "oops"},
      {"not an exception", std::make_exception_ptr(42), "b.cpp:1", "b.cpp:1", "an exception of unknown type"},
      {"no exception", nullptr, "", "<unknown>", "terminate called without an active exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string info = PanicInfo(c.panic, c.throw_site);
    // Only the end is compared, because the text starts with the name of the thread running the
    // test.
    EXPECT_TRUE(info.ends_with(" panicked at " + c.where + ":\n" + c.message)) << info;
  }
}

// The counterpart to the hooked runs: the exit code is the same, but without the hook no folder
// appears, so the reports come from the hook alone.
TEST(CrashReports, APanicBeforeTheHookWritesNothing) {
  base::sqlite::testing::TempDir dir;
  const ProbeRun run = RunProbe(dir.File("data"), "unhooked");
  EXPECT_EQ(run.code, 3);
  EXPECT_FALSE(fs::exists(dir.File("data") + "/crashes"));
}

}  // namespace
}  // namespace tolm::desktop::crash
