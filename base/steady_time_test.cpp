/*
 * Checks that steady-clock arithmetic clamps at the ends of its range instead of wrapping. The
 * first test adds durations to time points near zero and near both limits; the second converts
 * floating-point seconds, including infinities and NaN.
 */
#include "base/steady_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SteadyTimeTest, AddSaturatesAtBothEnds) {
  const SteadyTime t0 = SteadyTime(1000s);
  struct Case {
    SteadyTime t;
    SteadyDuration d;
    SteadyTime want;
  };
  // The sums just past a limit matter most: max() - 1ns plus 2ns is one tick too many and must
  // clamp, while max() plus 0ns must pass through unchanged.
  const Case cases[] = {
      {t0, 5s, SteadyTime(1005s)},
      {t0, -5s, SteadyTime(995s)},
      {t0, SteadyDuration::max(), SteadyTime::max()},
      {t0, SteadyDuration::min(), SteadyTime(1000s) + SteadyDuration::min()},  // still in range
      {SteadyTime::max() - 1ns, 2ns, SteadyTime::max()},
      {SteadyTime::max(), 0ns, SteadyTime::max()},
      {SteadyTime::min() + 1ns, -2ns, SteadyTime::min()},
      {SteadyTime(-1000s), SteadyDuration::min(), SteadyTime::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingAdd(c.t, c.d), c.want)
        << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
  // Holds for a clock reading of zero or more: zero gives max() exactly, anything larger overflows
  // and clamps to it.
  EXPECT_EQ(SteadyAfter(SteadyDuration::max()), SteadyTime::max());
}

TEST(SteadyTimeTest, FloatingSecondsAreClamped) {
  using Secs = std::chrono::duration<double>;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(SaturatingDuration(Secs(1.5)), 1500ms);
  EXPECT_EQ(SaturatingDuration(Secs(-0.25)), -250ms);
  // 1e12 seconds is 1e21 nanoseconds, beyond the 64-bit limit of about 9.22e18.
  EXPECT_EQ(SaturatingDuration(Secs(1e12)), SteadyDuration::max());
  EXPECT_EQ(SaturatingDuration(Secs(inf)), SteadyDuration::max());
  EXPECT_EQ(SaturatingDuration(Secs(std::nan(""))), SteadyDuration::max());
  EXPECT_EQ(SaturatingDuration(Secs(-1e12)), SteadyDuration::min());
  EXPECT_EQ(SaturatingDuration(Secs(-inf)), SteadyDuration::min());
}

}  // namespace
}  // namespace base
