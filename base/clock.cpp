#include "base/clock.h"

namespace base {

Clock::~Clock() = default;

std::shared_ptr<const Clock> Clock::Real() {
  // Never destroyed, like the sentinel errors: a thread nobody could wait for may still read the time at exit.
  static const auto& real = *new std::shared_ptr<const Clock>(std::make_shared<RealClock>());
  return real;
}

Time RealClock::Now() const { return Time::Now(); }

std::chrono::steady_clock::time_point RealClock::Steady() const { return std::chrono::steady_clock::now(); }

TestClock::TestClock(Time start) : now_(start), steady_(std::chrono::steady_clock::now()) {}

Time TestClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point TestClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void TestClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void TestClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace base
