/*
 * Checks that the test clock stands still until moved and that the real clock agrees with the
 * system's wall time.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ClockTest, TestClockMovesOnlyWhenTold) {
  TestClock clock(Time::Unix(1'700'000'000));
  auto steady = clock.Steady();
  EXPECT_EQ(clock.Now(), Time::Unix(1'700'000'000));
  EXPECT_EQ(clock.Now(), Time::Unix(1'700'000'000));
  // 1500 ms carries into the seconds: one more second and 500'000'000 ns.
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.Now(), Time::Unix(1'700'000'001, 500'000'000));
  EXPECT_EQ(clock.Steady() - steady, std::chrono::milliseconds(1500));
  clock.Set(Time::Unix(0));  // a wall clock may jump back; the monotonic reading does not
  EXPECT_EQ(clock.Now(), Time::Unix(0));
  EXPECT_EQ(clock.Steady() - steady, std::chrono::milliseconds(1500));
}

TEST(ClockTest, RealClockFollowsTheWallClock) {
  auto real = Clock::Real();
  Time before = Time::Now();
  Time now = real->Now();
  Time after = Time::Now();
  // Equal readings are allowed, since two calls may fall within one clock tick.
  EXPECT_FALSE(now.Before(before));
  EXPECT_FALSE(now.After(after));
  EXPECT_EQ(now.OffsetSeconds(), 0);
}

}  // namespace
}  // namespace base
