/*
 * Pins the rounding of times to milliseconds and the mapping of empty text to NULL.
 */
#include "gateway/core/db/dbutil/dbutil.h"

#include <gtest/gtest.h>

namespace tolm::gateway::core::dbutil {
namespace {

TEST(DbutilTest, MillisRoundsTowardTheEarlierInstant) {
  EXPECT_EQ(Millis(base::Time::Unix(0)), 0);
  EXPECT_EQ(Millis(base::Time::Unix(0, 1'500'000)), 1);
  // One second before the epoch plus half a second is -500 ms.
  EXPECT_EQ(Millis(base::Time::Unix(-1, 500'000'000)), -500);
  // The zone plays no part.
  EXPECT_EQ(Millis(base::Time::Unix(10).In(3 * 3600)), 10'000);
  // The 456'789 ns below the millisecond are lost in the round trip.
  base::Time t = base::Time::Unix(1'700'000'000, 123'456'789).In(-3 * 3600);
  EXPECT_EQ(TimeFromMillis(Millis(t)), base::Time::Unix(1'700'000'000, 123'000'000));
}

TEST(DbutilTest, EmptyTextIsNull) {
  EXPECT_EQ(NullString(""), std::nullopt);
  EXPECT_EQ(NullString("owner"), "owner");
}

}  // namespace
}  // namespace tolm::gateway::core::dbutil
