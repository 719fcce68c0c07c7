/*
 * Checks the semaphore's accounting, its first-come queue and how a waiter leaves when its context
 * ends. Tests with a blocked Acquire poll Waiting() until the thread is really queued, and only
 * then release or cancel, so the order of events is fixed without sleeps. A following TryAcquire
 * shows whether units leaked, since it needs both free units and an empty queue.
 */
#include "base/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "testkit/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;

const Context kBg = Context::Background();

using testkit::Eventually;

constexpr auto kGenerous = 5s;  // a bound for waits that should end long before

TEST(SemaphoreTest, WeightsAddUpToTheSize) {
  Semaphore sem(10);
  ASSERT_TRUE(sem.Acquire(kBg, 6).has_value());
  EXPECT_FALSE(sem.TryAcquire(5));
  EXPECT_TRUE(sem.TryAcquire(4));
  EXPECT_FALSE(sem.TryAcquire(1));
  sem.Release(6);
  EXPECT_TRUE(sem.TryAcquire(6));
  // All 10 units are held again here, so 11 is more than can be given back; the check throws
  // before the count changes.
  EXPECT_THROW(sem.Release(11), std::logic_error);
  EXPECT_THROW((void)sem.Acquire(kBg, 11), std::invalid_argument);
}

TEST(SemaphoreTest, WaiterIsServedOnRelease) {
  Semaphore sem(3);
  ASSERT_TRUE(sem.TryAcquire(3));
  auto [ctx, cancel] = kBg.WithTimeout(kGenerous);
  std::atomic<bool> got = false;
  std::jthread t([&] {
    ASSERT_TRUE(sem.Acquire(ctx, 2).has_value());
    got = true;
  });
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 1; }));
  sem.Release(1);
  // No polling is needed: Release grants under the lock before it returns, so the queue is already
  // settled. The flag set by the woken thread may lag, hence the polling for it below.
  EXPECT_EQ(sem.Waiting(), 1u) << "granted 2 with only 1 free";
  EXPECT_FALSE(got);
  sem.Release(1);
  EXPECT_TRUE(Eventually([&] { return got.load(); }));
  EXPECT_EQ(sem.Waiting(), 0u);
}

TEST(SemaphoreTest, QueuedWaiterHoldsBackSmallerRequests) {
  Semaphore sem(10);
  ASSERT_TRUE(sem.TryAcquire(8));
  auto [ctx, cancel] = kBg.WithTimeout(kGenerous);
  std::atomic<int> big_result = -1;  // 0 ok, 1 cancelled
  std::jthread big([&] {
    auto s = sem.Acquire(ctx, 5);
    big_result = s ? 0 : (s.error().Is(kCanceled) ? 1 : 2);
  });
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 1; }));
  // 2 units are free, but a waiter is queued first.
  EXPECT_FALSE(sem.TryAcquire(1));
  // A context of its own, so that cancelling the big request leaves this one waiting.
  auto [small_ctx, cancel_small] = kBg.WithTimeout(kGenerous);
  std::atomic<bool> small_got = false;
  std::jthread small([&] {
    ASSERT_TRUE(sem.Acquire(small_ctx, 2).has_value());
    small_got = true;
  });
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 2; }));
  // Its 2 units are free (10 - 8), but the head wants 5 and grants stop at the first waiter that
  // does not fit.
  EXPECT_FALSE(small_got);
  cancel();  // the head leaves: the request behind it fits now
  big.join();
  EXPECT_EQ(big_result, 1);
  EXPECT_TRUE(Eventually([&] { return small_got.load(); }));
  EXPECT_FALSE(sem.TryAcquire(1));  // 8 + 2 held, nothing taken by the cancelled waiter
}

TEST(SemaphoreTest, AcquireEndsWithTheContext) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  auto [ctx, cancel] = kBg.WithTimeout(3ms);
  auto s = sem.Acquire(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kDeadlineExceeded));
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(SemaphoreTest, NeverMoreHoldersThanTheSize) {
  Semaphore sem(3);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  {
    // The inner scope joins all the threads before the peak is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          ASSERT_TRUE(sem.Acquire(kBg).has_value());
          int now = ++inside;
          int seen = most;
          // A failed exchange reloads the peak into seen, so the loop ends once this count is
          // stored or another thread has recorded one at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Counted out before the units go back; the other way round, a new holder could enter
          // first and push the count to 4.
          --inside;
          sem.Release();
        }
      });
    }
  }
  EXPECT_LE(most, 3);
  EXPECT_TRUE(sem.TryAcquire(3));
}

}  // namespace
}  // namespace base
