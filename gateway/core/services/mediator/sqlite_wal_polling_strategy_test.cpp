/*
 * Runs the polling strategy on real time, with pauses of a few milliseconds where waits must run
 * out and of hours where only a nudge may end them. Most checks read Current after a wait, since
 * it holds the length of the next pause, and the last test measures the waits themselves.
 */
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"

#include <gtest/gtest.h>

#include <future>

namespace tolm::gateway::core::mediator {
namespace {

using std::chrono::milliseconds;

TEST(PollingStrategyTest, QuietWaitsDoubleUpToTheLongest) {
  SqliteWalPollingStrategy s(milliseconds(1), milliseconds(8));
  std::vector<milliseconds> next;
  // The waits last 1, 2, 4, 8 and 8 ms, and each entry is the pause that follows.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s.Wait({}, "gateway"));
    next.push_back(std::chrono::duration_cast<milliseconds>(s.Current()));
  }
  EXPECT_EQ(next, (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(8), milliseconds(8),
                                             milliseconds(8)}));
}

TEST(PollingStrategyTest, ANudgeEndsTheWaitAndResetsItAndNudgesCollapseIntoOne) {
  SqliteWalPollingStrategy s(milliseconds(1), milliseconds(4));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Wait({}, ""));
  ASSERT_EQ(s.Current(), milliseconds(4));
  // A long pause ended by a nudge from another task.
  SqliteWalPollingStrategy slow(std::chrono::hours(1), std::chrono::hours(2));
  // It does not matter whether the nudge comes before or after this task starts waiting, because
  // an early one stays pending in the channel.
  auto waiting = std::async(std::launch::async, [&] { return slow.Wait({}, "gateway"); });
  ASSERT_TRUE(slow.Notify({}, "gateway"));
  // Five seconds against a pause of an hour: a wait that ends in this time was ended by the nudge.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(slow.Current(), std::chrono::hours(1));

  // Two nudges given while nobody waits make one early return, not two.
  ASSERT_TRUE(slow.Notify({}, ""));
  ASSERT_TRUE(slow.Notify({}, ""));
  ASSERT_TRUE(slow.Wait({}, ""));
  // The wait above used up the single pending nudge, so only this deadline can end the next one.
  auto [ctx, cancel] = base::Context().WithTimeout(milliseconds(30));
  auto ended = slow.Wait(ctx, "");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::kDeadlineExceeded));
  EXPECT_EQ(slow.Current(), std::chrono::hours(1));  // an ended context changes nothing
  EXPECT_TRUE(slow.Close());
  EXPECT_TRUE(slow.Notify({}, ""));  // still takes nudges after Close
  EXPECT_TRUE(slow.Wait({}, ""));
}

TEST(PollingStrategyTest, ALookThatFoundRowsMakesTheNextWaitTheShortest) {
  SqliteWalPollingStrategy s(milliseconds(1), milliseconds(8));
  // Pauses of 1, 2, 4 and 8 ms bring the next one to the maximum.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.Wait({}, "gateway"));
  ASSERT_EQ(s.Current(), milliseconds(8));
  s.RowsFound("gateway");
  EXPECT_EQ(s.Current(), milliseconds(1));
  ASSERT_TRUE(s.Wait({}, "gateway"));
  EXPECT_EQ(s.Current(), milliseconds(2));  // a quiet lane backs off again as before
}

TEST(PollingStrategyTest, IdleRhythmFollowsTheDoublingWithinATolerance) {
  SqliteWalPollingStrategy s(kMinPollInterval, kMaxPollInterval);
  std::vector<milliseconds> waited;
  for (int i = 0; i < 4; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.Wait({}, "gateway"));
    waited.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0));
  }
  const std::vector<int> expected{50, 100, 200, 400};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The cast to milliseconds cuts off fractions, hence some slack below. For 50 ms the accepted
    // range is 48 up to, but not including, 200.
    EXPECT_GE(waited[i].count(), expected[i] - 2);
    EXPECT_LT(waited[i].count(), expected[i] * 2 + 100);  // a loaded machine may be late, never early
  }
}

}  // namespace
}  // namespace tolm::gateway::core::mediator
