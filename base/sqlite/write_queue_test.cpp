#include "base/sqlite/write_queue.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/errors.h"

namespace base::sqlite {
namespace {

using namespace std::chrono_literals;

constexpr SteadyDuration kForever = SteadyDuration::max();

// Polls a state that other threads reach; never a fixed pause as the synchronisation itself.
template <class Pred>
void WaitFor(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(WriteQueueTest, TurnsGoInTheOrderAsked) {
  WriteQueue queue;
  auto first = queue.Take(Context::Background(), kForever);
  ASSERT_TRUE(first && *first);
  constexpr int kWaiters = 8;
  std::mutex mu;
  std::vector<int> served;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto turn = queue.Take(Context::Background(), kForever);
      ASSERT_TRUE(turn && *turn);
      std::lock_guard lock(mu);
      served.push_back(i);
    });
    WaitFor([&] { return queue.Waiting() == static_cast<size_t>(i + 1); });  // asked in this order
  }
  first->Release();
  waiters.clear();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(served, expected);
  EXPECT_EQ(queue.Waiting(), 0u);
  EXPECT_TRUE(queue.TryTake());  // the last one gave it back
}

TEST(WriteQueueTest, AWaiterWhoseContextEndsLeavesTheLine) {
  WriteQueue queue;
  auto holder = queue.Take(Context::Background(), kForever);
  ASSERT_TRUE(holder);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::optional<Error> left;
  std::jthread leaving([&, ctx = ctx] {
    auto turn = queue.Take(ctx, kForever);
    ASSERT_FALSE(turn);
    left = turn.error();
  });
  WaitFor([&] { return queue.Waiting() == 1; });
  std::atomic<bool> behind_served{false};
  std::jthread behind([&] {
    auto turn = queue.Take(Context::Background(), kForever);
    EXPECT_TRUE(turn && *turn);
    behind_served = true;
  });
  WaitFor([&] { return queue.Waiting() == 2; });
  cancel();
  leaving.join();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Is(kCanceled));
  EXPECT_EQ(queue.Waiting(), 1u);
  EXPECT_FALSE(behind_served.load());
  holder->Release();  // goes to the one still in line, not to the one that left
  behind.join();
  EXPECT_TRUE(behind_served.load());

  auto [done, end] = Context::Background().WithCancel();
  end();
  EXPECT_TRUE(queue.Take(done, kForever).error().Is(kCanceled));  // an ended context does not queue at all
}

TEST(WriteQueueTest, ALineThatDoesNotMoveFailsAsBusyAfterThePatience) {
  WriteQueue queue;
  auto holder = queue.Take(Context::Background(), kForever);
  ASSERT_TRUE(holder);
  std::optional<Error> failed;
  std::jthread waiter([&] {
    auto turn = queue.Take(Context::Background(), 50ms);
    ASSERT_FALSE(turn);
    failed = turn.error();
  });
  waiter.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text(), "database is locked");
  ASSERT_NE(failed->As<SqliteError>(), nullptr);
  EXPECT_EQ(failed->As<SqliteError>()->code, SQLITE_BUSY);
  EXPECT_EQ(queue.Waiting(), 0u);
  holder->Release();
  EXPECT_TRUE(queue.TryTake());
}

// Holders that each meet another process's writer and give their turn back stuck (here every half patience): the
// line has not moved, so the writers behind fail at their patience instead of being given a fresh one at every
// hand-over and waiting for as long as the other process holds the lock.
TEST(WriteQueueTest, TurnsGivenBackStuckDoNotRenewThePatienceOfTheLine) {
  constexpr SteadyDuration kPatience = 100ms;
  constexpr int kWaiters = 10;
  WriteQueue queue;
  auto first = queue.Take(Context::Background(), kPatience);
  ASSERT_TRUE(first && *first);
  std::atomic<int> served{0};
  std::atomic<int> busy{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        auto turn = queue.Take(Context::Background(), kPatience);
        if (!turn) {
          ++busy;
          return;
        }
        ++served;
        std::this_thread::sleep_for(kPatience / 2);  // the holder's wait at the lock: the load, not a synchronisation
        turn->ReleaseStuck();
      });
    }
    WaitFor([&] { return queue.Waiting() == static_cast<size_t>(kWaiters); });
    std::this_thread::sleep_for(kPatience / 2);
    first->ReleaseStuck();
  }
  EXPECT_EQ(served + busy, kWaiters);
  EXPECT_LE(served.load(), 2);  // the ones the turn reached before the patience of the line ran out
  EXPECT_TRUE(queue.TryTake());
}

TEST(WriteQueueTest, TheHoldersOwnThreadDoesNotWaitForItself) {
  WriteQueue queue;
  auto holder = queue.Take(Context::Background(), kForever);
  ASSERT_TRUE(holder && *holder);
  auto again = queue.Take(Context::Background(), kForever);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // nothing taken: SQLite's lock decides
  EXPECT_FALSE(queue.TryTake());
  holder->Release();
  EXPECT_TRUE(queue.TryTake());
}

}  // namespace
}  // namespace base::sqlite
