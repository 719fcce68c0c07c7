#include "base/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ReadMostlyMutex, ReadersShareWritersExclude) {
  ReadMostlyMutex mu;
  {
    std::shared_lock a(mu);
    std::shared_lock b(mu);  // a second reader on the same thread does not wait
    std::thread other([&] { EXPECT_TRUE(mu.try_lock_shared()); mu.unlock_shared(); });
    other.join();
  }
  std::unique_lock w(mu);
  std::thread reader([&] { EXPECT_FALSE(mu.try_lock_shared()); });
  reader.join();
}

// Writers keep two values equal under the lock; readers must never see them differ, and no update may be lost.
TEST(ReadMostlyMutex, ReadersNeverSeeAHalfWrite) {
  ReadMostlyMutex mu;
  long a = 0, b = 0;  // guarded by mu
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_lock g(mu);
        if (a != b) torn = true;
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock g(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 4000);
  EXPECT_EQ(b, 4000);
}

}  // namespace
}  // namespace base
