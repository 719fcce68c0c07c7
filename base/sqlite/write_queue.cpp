/*
 * Serves callers one at a time in the order they asked, and bounds each wait by how long the line
 * has stood still. Take grants a free turn at once, or appends a Waiter from its own stack and
 * sleeps on that waiter's condition variable. Giving a Turn back ends in Give, which grants it
 * straight to the front waiter. mu_ guards this state, and held_ stays true while anyone is in
 * line.
 */
#include "base/sqlite/write_queue.h"

#include <sqlite3.h>

#include "base/sqlite/errors.h"

namespace base::sqlite {

WriteQueue::Turn::Turn(Turn&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }

WriteQueue::Turn& WriteQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Release();
    queue_ = other.queue_;
    other.queue_ = nullptr;
  }
  return *this;
}

void WriteQueue::Turn::Release() {
  if (queue_ == nullptr) return;
  queue_->Give(true);
  queue_ = nullptr;
}

void WriteQueue::Turn::ReleaseStuck() {
  if (queue_ == nullptr) return;
  queue_->Give(false);
  queue_ = nullptr;
}

Result<WriteQueue::Turn> WriteQueue::Take(const Context& ctx, SteadyDuration patience) {
  if (auto done = ctx.Err()) return Fail(*done);
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  if (held_ && holder_ == self) return Turn();
  if (!held_ && waiters_.empty()) {
    held_ = true;
    holder_ = self;
    moved_at_ = std::chrono::steady_clock::now();
    return Turn(this);
  }
  Waiter w;
  w.thread = self;
  const auto it = waiters_.insert(waiters_.end(), &w);
  const SteadyTime asked = std::chrono::steady_clock::now();
  lock.unlock();
  // Registered outside the lock, which its callback takes; unregistered (below) outside it too.
  DoneRegistration wake = ctx.OnDone([this, &w] {
    std::lock_guard woken(mu_);
    w.woken = true;
    w.cv.notify_one();
  });
  lock.lock();
  bool busy = false;
  while (!w.granted && !w.woken) {
    // Worked out again on each pass, since a hand-over to another waiter changes moved_at_ without
    // waking this one. Asked at 0 ms with a patience of 100 ms and a move at 60 ms, it wakes at
    // 100, finds the limit is now 160 and sleeps on.
    const SteadyTime until = SaturatingAdd(std::max(asked, moved_at_), patience);
    if (std::chrono::steady_clock::now() >= until) {
      busy = true;
      break;
    }
    w.cv.wait_until(lock, until);
  }
  const bool granted = w.granted;
  // Give has already popped a granted waiter, so its iterator must not be erased again.
  if (!granted) waiters_.erase(it);
  lock.unlock();
  wake.Release();
  if (granted) return Turn(this);  // a context that ended meanwhile fails the caller's next step
  if (busy) return Fail(Error::With(SqliteError{.code = SQLITE_BUSY, .extended_code = SQLITE_BUSY}, "database is locked"));
  return Fail(*ctx.Err());
}

WriteQueue::Turn WriteQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (held_ || !waiters_.empty()) return Turn();
  held_ = true;
  holder_ = std::this_thread::get_id();
  moved_at_ = std::chrono::steady_clock::now();
  return Turn(this);
}

void WriteQueue::Give(bool moved) {
  std::lock_guard lock(mu_);
  if (moved) moved_at_ = std::chrono::steady_clock::now();
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // held_ is left true, so a newcomer cannot slip in before the granted thread wakes.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  holder_ = next->thread;
  // Under the lock: once it is given up, the waiter may return and its Waiter be gone.
  next->cv.notify_one();
}

size_t WriteQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace base::sqlite
