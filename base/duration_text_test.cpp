/*
 * Checks one table of durations against their texts, covering each unit, trimmed fractions, kept
 * zero minutes and seconds, and a negative value.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(FormatDuration, PicksTheUnitAndTrimsTheFraction) {
  const std::pair<base::Duration, const char*> cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {250us, "250\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {3605s, "1h0m5s"},
      {2s + 103us, "2.000103s"},
      {-1500us, "-1.5ms"},
  };
  // The raw nanosecond count is printed on failure to identify the row.
  for (const auto& [d, want] : cases) EXPECT_EQ(base::FormatDuration(d), want) << d.count();
}
