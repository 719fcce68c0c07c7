#include "gateway/core/pkg/httpserver/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/eventually.h"

namespace tolm::gateway::core::httpserver {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryTaskOnAtMostTheCapOfThreads) {
  WorkerPool pool(3, /*keep_idle=*/1, /*idle_time=*/1ms);  // threads leave almost at once: they come and go
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;  // guarded by mu
  std::atomic<int> running{0}, most{0};
  for (int i = 0; i < 200; ++i) {
    pool.Post([&] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      --running;
      ++done;
    });
  }
  EXPECT_TRUE(testkit::Eventually([&] { return done.load() == 200; }));
  EXPECT_LE(most.load(), 3);
  std::lock_guard lock(mu);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(WorkerPool, StoppingRunsWhatIsQueuedFirst) {
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    WorkerPool pool(1);
    pool.Post([gate] { gate.wait(); });  // holds the only thread: the rest queue up
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++done; });
    release.set_value();
  }
  EXPECT_EQ(done.load(), 10);
}

TEST(WorkerPool, HandsTasksToAThreadThatWatchesForWorkAndStopsIt) {
  // A watch far longer than the test and a wait that would outlast it: a task that reached the watching thread but
  // went unseen would never run, and a pool whose end missed the watcher would never return.
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, /*keep_idle=*/1, /*idle_time=*/std::chrono::hours(1), /*max_spinning=*/1,
                    /*spin_time=*/std::chrono::hours(1));
    for (int i = 0; i < 50; ++i) {
      pool.Post([&] { ++done; });
      ASSERT_TRUE(testkit::Eventually([&] { return done.load() == i + 1; }));
    }
  }
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace tolm::gateway::core::httpserver
