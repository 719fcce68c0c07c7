// One-shot timers and periodic tickers, delivering through a channel or a callback. All of them (and context
// deadlines) share one timer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/steady_time.h"

namespace base {

namespace detail {
// Runs fn on the shared timer thread at (or soon after) `when`. fn must be short and must not block: every timer and
// deadline of the process waits behind it. Returns an id for CancelScheduled (never 0).
uint64_t ScheduleAt(SteadyTime when, std::function<void()> fn);
// True when the call was still waiting and now never runs; false when it has run, is running, or is unknown.
bool CancelScheduled(uint64_t id);

struct TimerState;
}  // namespace detail

// Fires once after a duration (one too long for the clock never comes). Channel form: the firing time arrives in C()
// (capacity 1). Callback form: fn runs on the shared timer thread, so it must be short and must not block.
class Timer {
 public:
  explicit Timer(SteadyDuration after);
  Timer(SteadyDuration after, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Chan<SteadyTime>& C() const { return ch_; }

  // Disarms the timer and empties C(). True when nothing had been delivered: the timer had not fired yet, or its
  // value was still unread in C(). When it returns, the callback is not running (unless Stop is called from it) and
  // will not run again, even if it re-armed the timer meanwhile.
  bool Stop();
  // Stop, then arm again for `after` from now. Returns what Stop returned.
  bool Reset(SteadyDuration after);

 private:
  Chan<SteadyTime> ch_{1};
  std::shared_ptr<detail::TimerState> state_;
};

// Fires every period until stopped. Channel form: ticks arrive in C() (capacity 1); a tick that finds the previous one
// unread is dropped, so a slow reader never sees a backlog. Callback form: as for Timer.
class Ticker {
 public:
  explicit Ticker(SteadyDuration period);
  Ticker(SteadyDuration period, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<SteadyTime>& C() const { return ch_; }

  // No tick is delivered after Stop returns (C() is emptied as well).
  void Stop();
  // Stops, then ticks every `period` from now.
  void Reset(SteadyDuration period);

 private:
  Chan<SteadyTime> ch_{1};
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace base
