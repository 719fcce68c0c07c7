// Monotonic time points and durations, with arithmetic that saturates: a duration too large to add to the clock
// means "not in this process's lifetime", never a moment in the past.
#pragma once

#include <chrono>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// t + d, clamped to the range of SteadyTime.
constexpr SteadyTime SaturatingAdd(SteadyTime t, SteadyDuration d) {
  SteadyDuration::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyDuration(sum));
}

// The moment d from now.
inline SteadyTime SteadyAfter(SteadyDuration d) { return SaturatingAdd(std::chrono::steady_clock::now(), d); }

// Seconds as a floating-point number, converted to a SteadyDuration clamped to its range (NaN counts as the longest).
constexpr SteadyDuration SaturatingDuration(std::chrono::duration<double> d) {
  static_assert(sizeof(SteadyDuration::rep) == 8 && SteadyDuration::rep(-1) < 0);
  constexpr double kLimit = 0x1p63;  // one past the largest tick count
  const double ticks = std::chrono::duration<double, SteadyDuration::period>(d).count();
  if (!(ticks < kLimit)) return SteadyDuration::max();
  if (ticks < -kLimit) return SteadyDuration::min();
  return SteadyDuration(static_cast<SteadyDuration::rep>(ticks));
}

}  // namespace base
