// Polls a condition that another thread makes true, for tests of concurrent code.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testkit {

// True as soon as cond holds; false when it still does not after about five seconds (a generous bound, so a slow
// machine does not fail a test that is only waiting for another thread).
inline bool Eventually(const std::function<bool()>& cond) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

}  // namespace testkit
