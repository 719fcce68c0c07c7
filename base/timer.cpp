/*
 * Keeps a time-ordered queue of callbacks that one thread runs, and builds re-armable timers on
 * it. Arming a TimerState queues a closure holding a weak reference and a generation number; when
 * due, the thread calls Fire, which drops outdated generations, runs the callback and queues the
 * next tick if there is a period. Locks are taken in one order, TimerState::mu and then
 * Scheduler::mu_, and callbacks run with neither held. Timer and Ticker only choose the callback
 * and the period, and empty their channel after disarming.
 */
#include "base/timer.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log/logger.h"

namespace base {
namespace detail {
namespace {

// The one timer thread of the process.
class Scheduler {
 public:
  Scheduler() : thread_([this](std::stop_token st) { Run(st); }) {}

  uint64_t Add(SteadyTime when, std::function<void()> fn) {
    uint64_t id;
    bool first;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      queue_.emplace(Key{when, id}, std::move(fn));
      index_.emplace(id, when);
      first = queue_.begin()->first.id == id;
    }
    // The thread already sleeps until the earliest entry, so only a new earliest one has to wake
    // it.
    if (first) cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    // Declared before the lock, so destroyed after it: the callback's captures are released with
    // mu_ free.
    std::function<void()> drop;
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    // queue_ and index_ always change together under mu_, so an id found in one is present in the
    // other.
    auto q = queue_.find(Key{it->second, id});
    drop = std::move(q->second);
    queue_.erase(q);
    index_.erase(it);
    return true;
  }

 private:
  struct Key {
    SteadyTime when;
    uint64_t id;
    // The id breaks ties: equal times stay distinct keys and run in the order they were added.
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      if (first->first.when > std::chrono::steady_clock::now()) {
        SteadyTime when = first->first.when;
        // `when` is a copy because the entry may be cancelled during the wait. Cancel does not
        // notify; the thread then at worst wakes at the old time and looks at the queue again.
        cv_.wait_until(lock, st, when, [&] { return queue_.empty() || queue_.begin()->first.when < when; });
        continue;
      }
      // The entry leaves both maps before the lock is released, so from here on Cancel reports
      // false. index_ goes first, since its key is read through `first`.
      auto fn = std::move(first->second);
      index_.erase(first->first.id);
      queue_.erase(first);
      // The callback may schedule or cancel, which takes mu_ again.
      lock.unlock();
      // An exception leaving the thread function would end the process.
      try {
        fn();
      } catch (const std::exception& e) {
        log::Default().Error("timer callback failed", {{"panic", e.what()}});
      } catch (...) {
        log::Default().Error("timer callback failed", {{"panic", "unknown exception"}});
      }
      fn = nullptr;  // captures released outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_, index_ and next_id_
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> queue_;
  // Gives Cancel the time it needs to rebuild the queue key from an id.
  std::unordered_map<uint64_t, SteadyTime> index_;
  uint64_t next_id_ = 1;
  // Declared last, so the thread starts only once the members it uses are constructed.
  std::jthread thread_;
};

Scheduler& TheScheduler() {
  // Never destroyed: contexts and timers held by other static objects may still use it while the process exits.
  static Scheduler* s = new Scheduler;
  return *s;
}

}  // namespace

uint64_t ScheduleAt(SteadyTime when, std::function<void()> fn) { return TheScheduler().Add(when, std::move(fn)); }

bool CancelScheduled(uint64_t id) { return TheScheduler().Cancel(id); }

// Shared by Timer and Ticker. `generation` tells a firing that belongs to an earlier arming (raced with Stop/Reset).
struct TimerState : std::enable_shared_from_this<TimerState> {
  explicit TimerState(std::function<void()> f) : fn(std::move(f)) {}

  // Expects no entry to be queued: timer_id is overwritten, so callers disarm first.
  void Arm(SteadyDuration after, SteadyDuration every) {
    std::lock_guard lock(mu);
    ++generation;
    armed = true;
    period = every;
    next = SteadyAfter(after);
    ScheduleLocked();
  }

  // True when it was armed. On return the callback is not running (unless this is the callback) and nothing is
  // scheduled, even when a running callback armed the timer again (Reset from inside): that arming is undone too.
  bool Disarm() {
    std::unique_lock lock(mu);
    bool was = armed;
    for (;;) {
      armed = false;
      ++generation;
      // Cancelling fails if the thread has already taken the entry; the new generation then makes
      // Fire return without running it.
      if (timer_id != 0) CancelScheduled(std::exchange(timer_id, 0));
      // Waiting for the callback from inside the callback would never end.
      if (!running || runner == std::this_thread::get_id()) return was;
      // The wait releases mu, so the callback may arm again meanwhile; the loop goes round to undo
      // that.
      cv.wait(lock, [&] { return !running; });
    }
  }

  void ScheduleLocked() {
    // Weak, so a queued entry does not keep a discarded timer alive. Needs a shared_ptr owner,
    // which is why Arm is not called from TimerState's constructor.
    std::weak_ptr<TimerState> weak = weak_from_this();
    uint64_t gen = generation;
    timer_id = ScheduleAt(next, [weak, gen] {
      if (auto s = weak.lock()) s->Fire(gen);
    });
  }

  void Fire(uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (!armed || generation != gen) return;
      timer_id = 0;
      running = true;
      runner = std::this_thread::get_id();
      // A one-shot is disarmed before fn runs, so that a Reset made inside fn is not wiped out
      // afterwards.
      if (period == SteadyDuration::zero()) armed = false;
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log::Default().Error("timer callback failed", {{"panic", e.what()}});
    } catch (...) {
      log::Default().Error("timer callback failed", {{"panic", "unknown exception"}});
    }
    {
      std::lock_guard lock(mu);
      running = false;
      // If the callback re-armed, the generation has moved on and Arm has already queued the next
      // firing.
      if (armed && generation == gen && period > SteadyDuration::zero()) {
        auto now = std::chrono::steady_clock::now();
        // Counts from the due time, not from now, so ticks do not drift. Period 10, due at 100:
        // done at 103 gives 110; done at 125 gives 135.
        next = SaturatingAdd(next, period);
        if (next <= now) next = SaturatingAdd(now, period);  // fell behind: skip the missed ticks
        ScheduleLocked();
      }
    }
    cv.notify_all();
  }

  std::mutex mu;  // guards every member below
  std::condition_variable cv;
  std::function<void()> fn;
  uint64_t generation = 0;
  uint64_t timer_id = 0;
  bool armed = false;
  bool running = false;
  // Meaningful only while running is true.
  std::thread::id runner;
  // Zero means one-shot.
  SteadyDuration period{};
  SteadyTime next;
};

}  // namespace detail

namespace {
std::function<void()> Deliver(const Chan<SteadyTime>& ch) {
  // Does not wait on a full channel, which would hold up the shared thread.
  return [ch] { ch.TrySend(std::chrono::steady_clock::now()); };
}
}  // namespace

// Timer

Timer::Timer(SteadyDuration after) : state_(std::make_shared<detail::TimerState>(Deliver(ch_))) {
  state_->Arm(after, SteadyDuration::zero());
}

Timer::Timer(SteadyDuration after, std::function<void()> fn)
    : state_(std::make_shared<detail::TimerState>(std::move(fn))) {
  state_->Arm(after, SteadyDuration::zero());
}

Timer::~Timer() { state_->Disarm(); }

bool Timer::Stop() {
  // Disarm first: a firing between the two steps could otherwise refill the emptied channel. The
  // results are kept apart so that the channel is emptied even when the timer was armed.
  bool was_armed = state_->Disarm();
  bool unread = ch_.TryRecv().has_value();
  return was_armed || unread;
}

bool Timer::Reset(SteadyDuration after) {
  bool stopped = Stop();
  state_->Arm(after, SteadyDuration::zero());
  return stopped;
}

// Ticker

Ticker::Ticker(SteadyDuration period) : state_(std::make_shared<detail::TimerState>(Deliver(ch_))) {
  // The first tick comes after one full period, not at once.
  state_->Arm(period, period);
}

Ticker::Ticker(SteadyDuration period, std::function<void()> fn)
    : state_(std::make_shared<detail::TimerState>(std::move(fn))) {
  state_->Arm(period, period);
}

Ticker::~Ticker() { state_->Disarm(); }

void Ticker::Stop() {
  state_->Disarm();
  ch_.TryRecv();
}

void Ticker::Reset(SteadyDuration period) {
  Stop();
  state_->Arm(period, period);
}

}  // namespace base
