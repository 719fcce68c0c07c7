/*
 * Checks a worker that runs queued handlers one after another on its own thread. Work goes in
 * through Run, and the tests poll flags and counters until the handlers have had their effect.
 * Besides the normal order, they cover a stuck handler whose thread is given up and a worker
 * destroyed by its own handler. Those two count the threads of the process against a baseline
 * taken before the worker exists.
 */
#include "pellix/handler_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "testkit/eventually.h"
#include "testkit/thread_count.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;

TEST(HandlerWorker, RunsHandlersOneAtATimeInOrderOnOneThread) {
  HandlerWorker worker;
  std::mutex mu;
  std::vector<int> order;                // guarded by mu
  std::set<std::thread::id> threads;     // guarded by mu
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 1000; ++i) {
    // The index is captured by value because the handler runs after the loop has moved on.
    worker.Run([&, i] {
      // A handler starting before another has finished would raise the counter to 2.
      if (++in_flight > 1) overlap = true;
      {
        std::lock_guard g(mu);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      --in_flight;
    });
  }
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(mu);
    return order.size() == 1000;
  }));
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(threads.size(), 1u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(HandlerWorker, AnAbandonedHandlerKeepsItsThreadAndTheNextOneGetsAFreshOne) {
  const int baseline = testkit::SettledThreadBaseline();
  {
    HandlerWorker worker;
    std::atomic<bool> release{false}, first_done{false}, second_done{false};
    std::atomic<bool> started{false};
    worker.Run([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      first_done = true;
    });
    ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }));
    worker.Abandon();
    worker.Run([&] { second_done = true; });
    ASSERT_TRUE(testkit::Eventually([&] { return second_done.load(); }));
    EXPECT_FALSE(first_done.load());
    // Two extra threads: the abandoned one, still in its handler, and its replacement.
    EXPECT_EQ(testkit::ProcessThreads(), baseline + 2);
    release = true;
    // The abandoned thread ends once its handler returns.
    ASSERT_TRUE(testkit::Eventually([&] { return first_done && testkit::ProcessThreads() == baseline + 1; }));
  }
  // The worker's own thread is joined by now, but may stay in the kernel's task list for a moment.
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() == baseline; }))
      << testkit::ProcessThreads() << " threads, " << baseline << " before";
}

TEST(HandlerWorker, ItsOwnerMayLetGoOfItInsideAHandler) {
  const int baseline = testkit::SettledThreadBaseline();
  auto worker = std::make_shared<HandlerWorker>();
  std::weak_ptr<HandlerWorker> weak = worker;
  auto* raw = worker.get();
  // The handler holds the last reference, so reset destroys the worker on the worker's own thread,
  // which therefore cannot join itself. Run goes through the raw pointer because the shared one is
  // moved into the handler.
  raw->Run([w = std::move(worker)]() mutable { w.reset(); });
  ASSERT_TRUE(testkit::Eventually([&] { return weak.expired(); }));
  ASSERT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() == baseline; }));
}

}  // namespace
}  // namespace pellix
