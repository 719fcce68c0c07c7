#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr int64_t kJan2 = 1704164645;  // 2024-01-02T03:04:05Z

struct Written {
  Time time;
  const char* text;
};

TEST(TimeTest, WritesRFC3339WithTrimmedFraction) {
  const Written cases[] = {
      {Time::Unix(kJan2), "2024-01-02T03:04:05Z"},
      {Time::Unix(kJan2, 500'000'000), "2024-01-02T03:04:05.5Z"},
      {Time::Unix(kJan2, 123'456'700), "2024-01-02T03:04:05.1234567Z"},
      {Time::Unix(kJan2, 1), "2024-01-02T03:04:05.000000001Z"},
      {Time::Unix(kJan2).In(2 * 3600), "2024-01-02T05:04:05+02:00"},
      {Time::Unix(kJan2, 250'000'000).In(-(5 * 3600 + 30 * 60)), "2024-01-01T21:34:05.25-05:30"},
      {Time::Unix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Unix(0), "1970-01-01T00:00:00Z"},
      {Time::Unix(0, -500'000'000), "1969-12-31T23:59:59.5Z"},
      {Time::Unix(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.time.RFC3339Nano(), c.text);
}

TEST(TimeTest, ZeroTimeIsNotTheEpoch) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(Time().Unix(), -62135596800);
  EXPECT_EQ(Time().Year(), 1);
}

TEST(TimeTest, ParsesRFC3339KeepingTheOffset) {
  for (const char* text : {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.5Z", "2024-01-02T05:04:05.1234567+02:00",
                           "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z", "2024-01-01T21:34:05-05:30"}) {
    Result<Time> t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().Text();
    EXPECT_EQ(t->RFC3339Nano(), text);
  }
  Result<Time> t = Time::ParseRFC3339("2024-01-02T05:04:05.12+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), kJan2);
  EXPECT_EQ(t->Nanosecond(), 120'000'000);
  EXPECT_EQ(t->OffsetSeconds(), 7200);
  EXPECT_TRUE(t->Equal(Time::Unix(kJan2, 120'000'000)));
  EXPECT_NE(*t, Time::Unix(kJan2, 120'000'000));  // same instant, other offset
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, RejectsMalformedRFC3339) {
  for (const char* text : {"", "2024-01-02T03:04:05", "2024-01-02 03:04:05Z", "2024-02-30T00:00:00Z",
                           "2023-02-29T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T03:04:60Z",
                           "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05.1234567890Z", "2024-01-02T03:04:05+2:00",
                           "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05Zjunk", "24-01-02T03:04:05Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(text)) << text;
  }
}

TEST(TimeTest, MillisRoundTowardMinusInfinity) {
  struct Case {
    Time time;
    int64_t ms;
  };
  const Case cases[] = {
      {Time::Unix(0, -500'000'000), -500},
      {Time::Unix(0, -500'500'000), -501},
      {Time::Unix(0, -1), -1},
      {Time::Unix(1, 999'999'999), 1999},
      {Time::Unix(kJan2, 123'456'700).In(3600), kJan2 * 1000 + 123},
  };
  for (const auto& c : cases) EXPECT_EQ(Millis(c.time), c.ms) << c.time.RFC3339Nano();
}

TEST(TimeTest, TimeFromMillisRoundTrips) {
  for (int64_t ms : {int64_t{0}, int64_t{-500}, int64_t{-501}, int64_t{1}, kJan2 * 1000 + 999, int64_t{-62135596800000}}) {
    const Time t = TimeFromMillis(ms);
    EXPECT_EQ(Millis(t), ms);
    EXPECT_EQ(t.OffsetSeconds(), 0);
  }
  EXPECT_EQ(TimeFromMillis(-500).RFC3339Nano(), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(NullMillis(std::nullopt), std::nullopt);
  EXPECT_EQ(NullMillis(Time::Unix(2, 5'000'000)), 2005);
  EXPECT_EQ(TimePtrFromMillis(std::nullopt), std::nullopt);
  EXPECT_EQ(TimePtrFromMillis(1500)->RFC3339Nano(), "1970-01-01T00:00:01.5Z");
}

TEST(TimeTest, ArithmeticAndOrder) {
  const Time a = Time::Unix(kJan2, 900'000'000);
  const Time b = a.Add(std::chrono::milliseconds(250));
  EXPECT_EQ(b.RFC3339Nano(), "2024-01-02T03:04:06.15Z");
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(250));
  EXPECT_EQ(a.Add(-std::chrono::seconds(1) - std::chrono::milliseconds(950)).RFC3339Nano(),
            "2024-01-02T03:04:03.95Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // Years apart overflow a nanosecond count: the difference saturates.
  EXPECT_EQ(Time::Unix(253402300799).Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(Time::Unix(253402300799)), Duration::min());
}

TEST(TimeTest, DateChecksItsFields) {
  Result<Time> t = Time::Date(2024, 1, 2, 5, 4, 5, 0, 7200);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), kJan2);
  EXPECT_EQ(t->Year(), 2024);
  EXPECT_TRUE(Time::Date(0, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(0, 1, 1, 0, 0, 0, 0)->RFC3339Nano(), "0000-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Date(2024, 13, 1, 0, 0, 0, 0));
  EXPECT_FALSE(Time::Date(2024, 4, 31, 0, 0, 0, 0));
  EXPECT_FALSE(Time::Date(2024, 1, 1, 0, 0, 0, 1'000'000'000));
}

TEST(TimeTest, NowIsUtcAndRecent) {
  const Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  EXPECT_GE(now.Year(), 2024);
}

}  // namespace
}  // namespace base
