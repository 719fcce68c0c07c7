/*
 * Exercises the pool and the strand with real threads. Tasks are held back by atomic flags or
 * short sleeps, and their effects are awaited through testkit::Eventually rather than assumed. The
 * cases cover the thread limit, task order, idle exit, exceptions, stopping, and destruction from
 * inside a task.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "testkit/eventually.h"
#include "testkit/thread_count.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Executor, ABurstQueuesOnABoundedNumberOfThreads) {
  const int baseline = testkit::SettledThreadBaseline();
  Executor ex(Executor::Options{.max_threads = 3});
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, peak{0}, done{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(ex.Post([&] {
      int now = ++running;
      int p = peak.load();
      // Raises peak to the highest count seen: a failed exchange reloads p, and the loop ends once
      // the stored value is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      // This must be the task's last step. The atomics are declared after ex and so destroyed
      // before it, and the test may leave once done reaches kTasks.
      ++done;
    }));
  }
  // No task returns before release is set, so with three running the other 197 must be waiting in
  // the queue.
  ASSERT_TRUE(testkit::Eventually([&] { return running == 3; }));
  EXPECT_EQ(ex.Threads(), 3u);
  EXPECT_LE(testkit::ProcessThreads(), baseline + 3);
  release = true;
  ASSERT_TRUE(testkit::Eventually([&] { return done == kTasks; }));
  EXPECT_EQ(peak.load(), 3);
}

TEST(Executor, OneThreadRunsTasksInPostedOrder) {
  Executor ex(Executor::Options{.max_threads = 1});
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 500; ++i) {
    ex.Post([&, i] {
      // The lock is not needed between tasks, which share one thread, but against the test thread
      // that reads the size below.
      std::lock_guard g(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(mu);
    return order.size() == 500;
  }));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
}

TEST(Executor, IdleThreadsEnd) {
  Executor ex(Executor::Options{.max_threads = 2, .idle_timeout = 10ms});
  std::atomic<int> done{0};
  ex.Post([&] { ++done; });
  ex.Post([&] { ++done; });
  ASSERT_TRUE(testkit::Eventually([&] { return done == 2; }));
  // Workers that time out remove themselves from the map Threads counts, while the executor stays
  // usable.
  ASSERT_TRUE(testkit::Eventually([&] { return ex.Threads() == 0; }));
  // It starts again on demand.
  ex.Post([&] { ++done; });
  ASSERT_TRUE(testkit::Eventually([&] { return done == 3; }));
}

TEST(Executor, StopDropsQueuedTasksWaitsForRunningOnesAndRefusesMore) {
  auto ex = std::make_unique<Executor>(Executor::Options{.max_threads = 1});
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0};
  auto dropped_marker = std::make_shared<int>(0);
  ex->Post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  // With one thread allowed, this task stays queued behind the first. Its copy of the marker shows
  // whether the closure gets destroyed.
  ex->Post([&, dropped_marker] { ++ran; });
  // Stop would drop the first task as well if no thread had taken it yet.
  ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }));
  // Stop blocks until the running task returns, so the release has to come from another thread.
  std::thread releaser([&] {
    std::this_thread::sleep_for(5ms);
    release = true;
  });
  ex->Stop();
  releaser.join();
  EXPECT_EQ(ran.load(), 1);                  // the running one finished, the queued one never ran
  EXPECT_EQ(dropped_marker.use_count(), 1);  // and what it held was released
  EXPECT_FALSE(ex->Post([&] { ++ran; }));
  ex.reset();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Executor, AnExceptionEndsOnlyItsTask) {
  Executor ex(Executor::Options{.max_threads = 1});
  std::atomic<int> ran{0};
  ex.Post([] { throw std::runtime_error("boom"); });
  // There is only one thread, so this task can run only if the worker got past the exception.
  ex.Post([&] { ++ran; });
  ASSERT_TRUE(testkit::Eventually([&] { return ran == 1; }));
}

// The owner lets go of the executor (and a strand on it) from inside one of its tasks: nothing waits for itself, and
// the thread ends by itself.
TEST(Executor, DestroyedFromItsOwnTask) {
  const int baseline = testkit::SettledThreadBaseline();
  // The strand is declared after the executor it refers to, so it is destroyed first.
  struct Owner {
    Executor ex{Executor::Options{.max_threads = 2}};
    Strand strand{ex};
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> destroyed{false};
  std::weak_ptr<Owner> weak = owner;
  auto* raw = owner.get();
  raw->strand.Post([&, o = std::move(owner)]() mutable {
    o.reset();  // the last reference: the owner goes away on this task
    destroyed = true;
  });
  ASSERT_TRUE(testkit::Eventually([&] { return destroyed.load(); }));
  EXPECT_TRUE(weak.expired());
  // The last thread was detached and cannot be joined, so its end shows only in the process's
  // thread count.
  ASSERT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() == baseline; }));
}

TEST(Strand, RunsOneTaskAtATimeInPostedOrder) {
  Executor ex(Executor::Options{.max_threads = 4});
  Strand strand(ex);
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlap{false};
  std::vector<int> order;  // touched only by the strand's tasks
  std::atomic<int> done{0};
  constexpr int kTasks = 2000;
  // Plain tasks on the same executor run beside the strand.
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(strand.Post([&, i] {
      // A second task running at the same moment would bring the count to 2.
      if (++in_flight > 1) overlap = true;
      order.push_back(i);
      --in_flight;
      ++done;
    }));
    // Adds 20 sleeping tasks (2000 / 100) over the run, so the strand shares the pool with other
    // work.
    if (i % 100 == 0) ex.Post([] { std::this_thread::sleep_for(1ms); });
  }
  ASSERT_TRUE(testkit::Eventually([&] { return done == kTasks; }));
  EXPECT_FALSE(overlap.load());
  // Reading order without a lock is sound here: each task pushes before it increments done, and
  // the test has seen the final increment.
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

TEST(Strand, DestroyingItDropsWhatHasNotStarted) {
  Executor ex(Executor::Options{.max_threads = 2});
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0};
  {
    Strand strand(ex);
    strand.Post([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      ++ran;
    });
    strand.Post([&] { ++ran; });
    ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }));
  }
  // The strand is already destroyed while its first task still spins. The drain keeps the shared
  // state alive and finds closed set afterwards.
  release = true;
  ASSERT_TRUE(testkit::Eventually([&] { return ran == 1; }));
  // Stop joins the thread that ran the drain, so the count can no longer change.
  ex.Stop();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace base
