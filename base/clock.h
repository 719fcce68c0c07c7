// An injectable clock. Components that read the time take a Clock so that tests can set it; every waiting period
// they use comes from a small timings struct whose defaults are the production values, so tests can shrink them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock();
  // The wall time, in UTC.
  virtual Time Now() const = 0;
  // A monotonic reading, for measuring intervals.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;

  // The process's real clock (shared, stateless).
  static std::shared_ptr<const Clock> Real();
};

class RealClock final : public Clock {
 public:
  Time Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
};

// A clock that only moves when told to. Advance moves the wall time and the monotonic reading together; Set moves the
// wall time alone (as a wall clock may jump). Nothing sleeps on it: waits in the kit use real time.
class TestClock final : public Clock {
 public:
  explicit TestClock(Time start);
  Time Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;  // guards now_ and steady_
  Time now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace base
