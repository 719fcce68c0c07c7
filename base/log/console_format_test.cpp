/*
 * Pins down the exact bytes of the console line, colour codes included, and then runs the sink
 * under several threads. At and Rec build records from a fixed time, so the expected text can say
 * 9:41PM whatever the clock and time zone of the machine. The last test sends records through a
 * Logger into a temporary file and reads the lines back.
 */
#include "base/log/console_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace base::log {
namespace {

// The 30.25 seconds do not show in the time of day at the start of a line, but they do when a time
// is an attribute value, as .25 after the seconds.
Time At(int hour, int minute, int offset = 0) {
  return Time::Date(2024, 5, 6, hour, minute, 30, 250'000'000, offset).value();
}

Record Rec(Level level, std::string msg, std::vector<Attr> attrs = {}) {
  return Record{At(21, 41), level, std::move(msg), std::move(attrs)};
}

TEST(ConsoleLogTest, GoldenLineForEachLevel) {
  struct Case {
    Level level;
    std::string want;
  };
  // Debug has no colour before its tag and so no reset after it; the other levels have both.
  const Case cases[] = {
      {Level::kDebug, "\x1b[2m9:41PM\x1b[0m DBG server started \x1b[2mport=\x1b[0m8080\n"},
      {Level::kInfo, "\x1b[2m9:41PM\x1b[0m \x1b[92mINF\x1b[0m server started \x1b[2mport=\x1b[0m8080\n"},
      {Level::kWarn, "\x1b[2m9:41PM\x1b[0m \x1b[93mWRN\x1b[0m server started \x1b[2mport=\x1b[0m8080\n"},
      {Level::kError, "\x1b[2m9:41PM\x1b[0m \x1b[91mERR\x1b[0m server started \x1b[2mport=\x1b[0m8080\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatConsoleLine(Rec(c.level, "server started", {{"port", 8080}})), c.want) << LevelTag(c.level);
  }
}

TEST(ConsoleLogTest, LineWithoutAttributesOrMessage) {
  EXPECT_EQ(FormatConsoleLine(Rec(Level::kInfo, "ready")), "\x1b[2m9:41PM\x1b[0m \x1b[92mINF\x1b[0m ready\n");
  // An empty message takes its leading space with it, so a single space separates the tag from the
  // first key.
  EXPECT_EQ(FormatConsoleLine(Rec(Level::kDebug, "", {{"k", "v"}})), "\x1b[2m9:41PM\x1b[0m DBG \x1b[2mk=\x1b[0mv\n");
}

TEST(ConsoleLogTest, SeveralAttributesInOrder) {
  // A string literal could also convert to bool, but Attr's const char* constructor is the better
  // match, so GET stays text while false is a real bool.
  Record r = Rec(Level::kWarn, "request failed",
                 {{"method", "GET"}, {"path", "/api/messages"}, {"status", 503}, {"ok", false}});
  EXPECT_EQ(FormatConsoleLine(r),
            "\x1b[2m9:41PM\x1b[0m \x1b[93mWRN\x1b[0m request failed \x1b[2mmethod=\x1b[0mGET "
            "\x1b[2mpath=\x1b[0m/api/messages \x1b[2mstatus=\x1b[0m503 \x1b[2mok=\x1b[0mfalse\n");
}

TEST(ConsoleLogTest, TimeOfDayOnTheTwelveHourClock) {
  struct Case {
    Time time;
    std::string want;
  };
  // Midnight and noon are the cases where the hour modulo 12 is 0 and must show as 12. Unix(-1) is
  // 23:59:59 on the day before the epoch, where a plain remainder would be negative.
  const Case cases[] = {
      {At(0, 5), "12:05AM"},   {At(9, 7), "9:07AM"},     {At(11, 59), "11:59AM"}, {At(12, 0), "12:00PM"},
      {At(13, 30), "1:30PM"},  {At(23, 59), "11:59PM"},
      // The record's own offset counts: 00:30 at +01:00 is 23:30 UTC.
      {At(0, 30, 3600), "12:30AM"},
      {At(0, 30, 3600).UTC(), "11:30PM"},
      {Time::Unix(-1), "11:59PM"},  // before the epoch
  };
  for (const auto& c : cases) {
    // The debug level keeps colour codes away from the tag, which leaves the time as the one
    // varying part of the line.
    std::string line = FormatConsoleLine(Record{c.time, Level::kDebug, "m", {}});
    EXPECT_EQ(line, "\x1b[2m" + c.want + "\x1b[0m DBG m\n") << c.time.RFC3339Nano();
  }
}

TEST(ConsoleLogTest, TextValuesAreQuotedWhenTheyWouldNotReadBack) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"\x7f", "\"\\u007f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"C:\\dir", "C:\\dir"},  // a backslash prints: no quotes, no doubling
      {"ação", "ação"},
      {"https://x.test/a?b", "https://x.test/a?b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatConsoleValue(Attr("k", c.value).value), c.want) << c.value;
  }
}

TEST(ConsoleLogTest, ValueKinds) {
  EXPECT_EQ(FormatConsoleValue(Attr("k", -5).value), "-5");
  // The largest unsigned value would print as -1 if it were kept as a signed integer.
  EXPECT_EQ(FormatConsoleValue(Attr("k", uint64_t{18446744073709551615u}).value), "18446744073709551615");
  EXPECT_EQ(FormatConsoleValue(Attr("k", true).value), "true");
  EXPECT_EQ(FormatConsoleValue(Attr("k", 1.5).value), "1.5");
  EXPECT_EQ(FormatConsoleValue(Attr("k", 0.1).value), "0.1");
  // Wrap joins the two texts with a colon and a space, and that space is what brings the quotes;
  // the one-word error below stays bare.
  EXPECT_EQ(FormatConsoleValue(Attr("k", Error::Wrap("sqlite store", Error::New("disk full"))).value),
            "\"sqlite store: disk full\"");
  EXPECT_EQ(FormatConsoleValue(Attr("k", Error::New("EOF")).value), "EOF");
  EXPECT_EQ(FormatConsoleValue(Attr("k", At(21, 41)).value), "2024-05-06T21:41:30.25Z");
  EXPECT_EQ(FormatConsoleValue(Attr("k", std::string_view("view")).value), "view");
}

TEST(ConsoleLogTest, ErrorAttributeInALine) {
  // The spaces in the error text call for quotes, so the quotes it already holds get backslashes,
  // while the accented letter stays as it is.
  Record r = Rec(Level::kError, "config load failed",
                 {{"error", Error::New("MISSING_ENVIRONMENT_VARIABLE: TOLM_ENV inválido: \"E2E\"")}});
  EXPECT_EQ(FormatConsoleLine(r),
            "\x1b[2m9:41PM\x1b[0m \x1b[91mERR\x1b[0m config load failed \x1b[2merror=\x1b[0m"
            "\"MISSING_ENVIRONMENT_VARIABLE: TOLM_ENV inválido: \\\"E2E\\\"\"\n");
}

TEST(ConsoleLogTest, SinkWritesWholeLinesFromManyThreads) {
  char path[] = "/tmp/conc_console_XXXXXX";
  // mkstemp writes the generated name over the X characters, so path must be a writable array. The
  // descriptor stays with the test, which closes it, as the sink does not own it.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto sink = std::make_shared<ConsoleSink>(fd);
  Logger logger(sink);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // The jthreads join when this block ends, so all writes are over before the descriptor is
    // closed and the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the thread runs; the logger, taken
      // by reference, outlives the joins.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.Info("tick", {{"thread", t}, {"text", std::string(100, 'x')}});
      });
    }
  }
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::string tail = " \x1b[2mtext=\x1b[0m" + std::string(100, 'x');
  while (std::getline(in, line)) {
    ++count;
    // Searched for rather than compared from the start, since the line begins with the real time
    // of day.
    ASSERT_NE(line.find("\x1b[92mINF\x1b[0m tick \x1b[2mthread=\x1b[0m"), std::string::npos) << line;
    // The long value must end the line. Two records mixed together would break this check, the one
    // above or the count of 1600 lines below.
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::remove(path);
}

}  // namespace
}  // namespace base::log
