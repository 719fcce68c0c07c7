/*
 * Checks that calendar times survive the trip between instant, text and milliseconds. Most cases
 * start from one fixed instant, so the expected strings and numbers can be worked out by hand. The
 * formatter is checked first, against literal strings and then against the date accessors over ten
 * thousand years; later tests use its text to state what parsing, arithmetic and millisecond
 * conversion should give. The tests share only constants and can run in any order.
 */
#include "base/time.h"

#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

namespace base {
namespace {

// 1704067200 is the start of 2024; one day (86400) and 3h 4m 5s (11045) on top give this value.
constexpr int64_t kJan2 = 1704164645;  // 2024-01-02T03:04:05Z

// The time carries its own offset, so one row fixes both the instant and the zone the text must
// show.
struct Written {
  Time time;
  const char* text;
};

TEST(TimeTest, WritesRFC3339WithTrimmedFraction) {
  // The offset moves the written date as well as the hour: 03:04:05Z less 5h30m is 21:34:05 on the
  // day before. Negative nanoseconds borrow from the seconds: Unix(0, -500'000'000) becomes second
  // -1 with 500'000'000 ns, hence 23:59:59.5.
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

// The text's calendar date comes from a quicker calculation for years 0 to 9999 and its fraction from two halves:
// every day of that range (and a day either side) checked against the date fields, and every 97th day, with a
// time of day and a fraction that change from day to day, read back by the parser.
TEST(TimeTest, WritesEveryDayOfYearsZeroTo9999) {
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402214400;   // 9999-12-31T00:00:00Z
  // Fills from the right and keeps leading zeros, which a fraction needs: digits(768143, 9) is
  // "000768143".
  auto digits = [](int v, int n) {
    std::string out(static_cast<size_t>(n), '0');
    for (int i = n - 1; i >= 0; --i, v /= 10) out[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    return out;
  };
  int failures = 0;
  // Stops after five failures, so that one broken rule does not print millions of lines.
  for (int64_t day = kFirst; day <= kLast && failures < 5; day += 86400) {
    const int64_t n = (day - kFirst) / 86400;
    const Time midnight = Time::Unix(day);
    char text_buf[Time::kRFC3339NanoMax];
    const std::string_view text(text_buf, midnight.FormatRFC3339Nano(text_buf));
    // A fresh template for each day; the loop below overwrites the year at 0, the month at 5 and
    // the day at 8, and the punctuation stays.
    char date[] = "YYYY-MM-DDT00:00:00Z";
    for (auto [v, at, width] : {std::tuple{midnight.Year(), 0, 4}, {midnight.Month(), 5, 2}, {midnight.Day(), 8, 2}}) {
      for (int i = at + width - 1; i >= at; --i, v /= 10) date[i] = static_cast<char>('0' + v % 10);
    }
    if (text != date) {
      ++failures;
      ADD_FAILURE() << text << " for " << date;
    }
    if (n % 97 != 0) continue;
    // Reduced modulo one second in 64 bits before the cast, as the product outgrows 32 bits. For n
    // = 97 it is 768143, and the time of day below is 97 s, 00:01:37.
    const int32_t nanos = static_cast<int32_t>(n * 7919 % 1'000'000'000);
    // The remainder keeps the added seconds within the day, so the date prefix built above still
    // applies.
    const Time t = Time::Unix(day + n % 86400, nanos);
    // A whole second has no point at all, so zero must give an empty string; otherwise trailing
    // zeros are cut as the formatter does.
    std::string fraction = nanos == 0 ? "" : "." + digits(nanos, 9);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    const std::string written = t.RFC3339Nano();
    Result<Time> back = Time::ParseRFC3339(written);
    // The first 11 characters are the date and the "T". The test of back must come before *back is
    // read, and the comparison covers the offset as well as the instant.
    if (!written.starts_with(std::string_view(date, 11)) || !written.ends_with(fraction + "Z") || !back ||
        *back != t) {
      ++failures;
      ADD_FAILURE() << written << " for " << date << " " << fraction;
    }
  }
  // One second before year 0 and one day after the last: here the year needs a sign or a fifth
  // digit.
  EXPECT_EQ(Time::Unix(kFirst - 1).RFC3339Nano(), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(Time::Unix(kLast + 86400).RFC3339Nano(), "10000-01-01T00:00:00Z");
}

TEST(TimeTest, ZeroTimeIsNotTheEpoch) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(Time().Unix(), -62135596800);
  EXPECT_EQ(Time().Year(), 1);
}

TEST(TimeTest, ParsesRFC3339KeepingTheOffset) {
  // Each text is already in the formatter's shortest form, so it must come back unchanged;
  // "05.50Z" would return as "05.5Z".
  for (const char* text : {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.5Z", "2024-01-02T05:04:05.1234567+02:00",
                           "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z", "2024-01-01T21:34:05-05:30"}) {
    Result<Time> t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().Text();
    EXPECT_EQ(t->RFC3339Nano(), text);
  }
  // Two fraction digits are scaled up to nanoseconds (.12 is 120'000'000), and 05:04:05 at +02:00
  // is 03:04:05 in UTC.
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
  // Apart from the empty text, these cover a missing zone, a space for the "T", days absent from
  // the month, hour 24, second 60, fractions of no or ten digits, bad offsets, trailing text and a
  // two-digit year.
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
  // Truncation toward zero would pass the positive rows but turn -500.5 ms into -500 and -1 ns
  // into 0. The last row adds an offset, which must not change the result.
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
  // The last value is the zero time in milliseconds, far below the epoch.
  for (int64_t ms : {int64_t{0}, int64_t{-500}, int64_t{-501}, int64_t{1}, kJan2 * 1000 + 999, int64_t{-62135596800000}}) {
    const Time t = TimeFromMillis(ms);
    EXPECT_EQ(Millis(t), ms);
    EXPECT_EQ(t.OffsetSeconds(), 0);
  }
  EXPECT_EQ(TimeFromMillis(-500).RFC3339Nano(), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(NullMillis(std::nullopt), std::nullopt);
  // 2 s and 5'000'000 ns are 2000 + 5 ms.
  EXPECT_EQ(NullMillis(Time::Unix(2, 5'000'000)), 2005);
  EXPECT_EQ(TimePtrFromMillis(std::nullopt), std::nullopt);
  EXPECT_EQ(TimePtrFromMillis(1500)->RFC3339Nano(), "1970-01-01T00:00:01.5Z");
}

TEST(TimeTest, ArithmeticAndOrder) {
  const Time a = Time::Unix(kJan2, 900'000'000);
  // 0.9 s + 0.25 s passes a whole second: the seconds go from 05 to 06 and 0.15 s remains.
  const Time b = a.Add(std::chrono::milliseconds(250));
  EXPECT_EQ(b.RFC3339Nano(), "2024-01-02T03:04:06.15Z");
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(250));
  // The borrowing direction: 5.9 s - 1.95 s = 3.95 s.
  EXPECT_EQ(a.Add(-std::chrono::seconds(1) - std::chrono::milliseconds(950)).RFC3339Nano(),
            "2024-01-02T03:04:03.95Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // Years apart overflow a nanosecond count: the difference saturates.
  EXPECT_EQ(Time::Unix(253402300799).Sub(Time()), Duration::max());
  // The same span backwards must clamp to the lower end; 64-bit nanoseconds reach only about 292
  // years either way.
  EXPECT_EQ(Time().Sub(Time::Unix(253402300799)), Duration::min());
}

TEST(TimeTest, DateChecksItsFields) {
  // 05:04:05 at two hours ahead of UTC is 03:04:05Z, so the offset is subtracted to get the
  // instant.
  Result<Time> t = Time::Date(2024, 1, 2, 5, 4, 5, 0, 7200);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), kJan2);
  EXPECT_EQ(t->Year(), 2024);
  EXPECT_TRUE(Time::Date(0, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(0, 1, 1, 0, 0, 0, 0)->RFC3339Nano(), "0000-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Date(2024, 13, 1, 0, 0, 0, 0));
  EXPECT_FALSE(Time::Date(2024, 4, 31, 0, 0, 0, 0));
  // Unlike Unix(), which carries excess nanoseconds into the seconds, Date() refuses them.
  EXPECT_FALSE(Time::Date(2024, 1, 1, 0, 0, 0, 1'000'000'000));
}

TEST(TimeTest, NowIsUtcAndRecent) {
  const Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  // Only a lower bound, so the test does not expire as the clock moves on.
  EXPECT_GE(now.Year(), 2024);
}

}  // namespace
}  // namespace base
