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

// The same with a bound of the caller's choosing, for states that take longer to come (a process's grace).
inline bool EventuallyWithin(std::chrono::milliseconds bound, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace testkit
