/*
 * Logs through a Logger into a CaptureSink and checks the records that arrive: their order,
 * levels, attributes and time. Records returns a copy, so a test can look at it without regard to
 * later logging. One test swaps the process-wide logger and has to put the old one back, because
 * the whole process shares it. FailureLevel is tested at the end with contexts that were
 * cancelled, ran out of time or are still live.
 */
#include "base/log/logger.h"

#include <gtest/gtest.h>

#include <time.h>

#include "base/log/capture_sink.h"

namespace base::log {
namespace {

// Reduces a record to its attribute names in order, so that a test can compare them in one step
// whatever the kinds of the values.
std::vector<std::string> Keys(const Record& r) {
  std::vector<std::string> keys;
  for (const auto& a : r.attrs) keys.push_back(a.key);
  return keys;
}

TEST(LoggerTest, CaptureSinkKeepsRecords) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(sink);
  logger.Debug("one");
  logger.Info("two", {{"a", 1}});
  logger.Warn("three", {{"b", "x"}, {"c", true}});
  logger.Error("four", {{"error", Error::New("bad")}});
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, Level::kDebug);
  EXPECT_EQ(records[0].message, "one");
  EXPECT_EQ(records[1].level, Level::kInfo);
  // An int is widened to int64_t when the attribute is made, so that is the type to ask for;
  // std::get throws when the variant holds another kind.
  EXPECT_EQ(std::get<int64_t>(records[1].attrs.at(0).value), 1);
  EXPECT_EQ(records[2].level, Level::kWarn);
  EXPECT_EQ(Keys(records[2]), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(std::get<std::string>(records[2].attrs[0].value), "x");
  // A bool has its own constructor and is shut out of the integer templates, so it does not arrive
  // as the number 1.
  EXPECT_TRUE(std::get<bool>(records[2].attrs[1].value));
  EXPECT_EQ(records[3].level, Level::kError);
  // The error is kept as an Error and not flattened to text, which leaves its rendering to the
  // formatter.
  EXPECT_EQ(std::get<Error>(records[3].attrs[0].value).Text(), "bad");
  EXPECT_EQ(sink->WithMessage("three").size(), 1u);
  sink->Clear();
  EXPECT_TRUE(sink->Records().empty());
}

TEST(LoggerTest, MinimumLevelDropsLowerRecords) {
  auto sink = std::make_shared<CaptureSink>();
  // The minimum itself passes, as Enabled compares with >=: of the four calls below, Warn and
  // Error get through.
  Logger logger(sink, Level::kWarn);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "w");
  EXPECT_EQ(records[1].message, "e");
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
}

TEST(LoggerTest, WithAddsAttributesFirst) {
  auto sink = std::make_shared<CaptureSink>();
  Logger base(sink);
  // Each With builds on the one before, so b adds module and then channel. Logging through b first
  // and base last shows that deriving a logger did not change the one it came from.
  Logger a = base.With({{"module", "store"}});
  Logger b = a.With({{"channel", "c1"}});
  b.Info("m", {{"k", 1}});
  a.Info("m");
  base.Info("m");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Keys(records[0]), (std::vector<std::string>{"module", "channel", "k"}));
  EXPECT_EQ(Keys(records[1]), (std::vector<std::string>{"module"}));
  EXPECT_TRUE(records[2].attrs.empty());
}

TEST(LoggerTest, RecordsCarryTheLocalTime) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(sink);
  Time before = Time::Now();
  logger.Info("m");
  Time after = Time::Now();
  Record r = sink->Records().at(0);
  // Written as "not before" and "not after" so that equal times pass, as they may when the clock
  // has not moved between two readings.
  EXPECT_FALSE(r.time.Before(before));
  EXPECT_FALSE(r.time.After(after));
  // The expected offset is worked out from the record's own second, since the local offset can
  // differ from one date to another.
  time_t t = static_cast<time_t>(r.time.Unix());
  struct tm local {};
  ASSERT_NE(localtime_r(&t, &local), nullptr);
  EXPECT_EQ(r.time.OffsetSeconds(), local.tm_gmtoff);
}

TEST(LoggerTest, DefaultCanBeReplacedAndRestored) {
  Logger previous = Default();
  auto sink = std::make_shared<CaptureSink>();
  SetDefault(Logger(sink));
  Default().Info("through the default", {{"n", 2}});
  // The old logger is back before the checks, so a failed assertion does not leave this test's
  // sink installed. The debug record that follows goes to the old logger, hence the count of 1.
  SetDefault(previous);
  Default().Debug("not captured");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "through the default");
}

}  // namespace
}  // namespace base::log

namespace base::log {
namespace {

// Work cut short by the end of its context is not a failure of the work; anything else keeps its level.
TEST(FailureLevelTest, TheContextsOwnEndIsDebugAndEveryOtherFailureKeepsItsLevel) {
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  // A timeout of zero has already run out, so this context ended by its deadline and not by a
  // cancellation.
  auto [expired, cancelExpired] = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  const Error other = Error::New("disk I/O error");
  struct Case {
    const char* name;
    Context ctx;
    Error err;
    Level want;
  };
  // Debug is expected where the error, bare or wrapped, matches the way that very context ended.
  // kCanceled under the expired context stays an error, because that context's end is
  // kDeadlineExceeded; under the background context it stays one because there is no end at all.
  const Case cases[] = {
      {"the end itself", ended, kCanceled, Level::kDebug},
      {"the end wrapped", ended, Error::Wrap("interrupted", kCanceled), Level::kDebug},
      {"a deadline passed", expired, Error::Wrap("publish", kDeadlineExceeded), Level::kDebug},
      {"another failure after the end", ended, other, Level::kError},
      {"a cancellation the context did not make", Context::Background(), kCanceled, Level::kError},
      {"another end than the context's", expired, kCanceled, Level::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureLevel(c.ctx, c.err, Level::kError), c.want);
  }
  // Called after the checks, so that they see the end made by the deadline.
  cancelExpired();
}

}  // namespace
}  // namespace base::log
