/*
 * Checks the text of durations in every unit range, with both signs, and at the two ends of the
 * 64-bit range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

// Neighbouring rows sit on either side of a unit change, such as 999ns and 1us. 60s and 3605s show
// that zero seconds, and zero minutes after hours, are still written.
TEST(FormatDurationTest, EachRangeHasItsUnit) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {250us, "250µs"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2000103us, "2.000103s"},
      {5001ms, "5.001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3605s, "1h0m5s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatDurationTest, ExtremesDoNotOverflow) {
  // The magnitude of the minimum is one more than the maximum, so the texts differ in the last
  // digit: 8 against 7.
  EXPECT_EQ(FormatDuration(Duration(std::numeric_limits<int64_t>::min())), "-2562047h47m16.854775808s");
  EXPECT_EQ(FormatDuration(Duration(std::numeric_limits<int64_t>::max())), "2562047h47m16.854775807s");
}

}  // namespace
}  // namespace base
