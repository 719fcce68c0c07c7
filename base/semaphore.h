// A weighted semaphore: callers take and give back a number of units out of a fixed size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>

#include "base/context.h"

namespace base {

// Waiters are served first come, first served: a large request at the head holds back smaller ones behind it, so it
// is never starved.
class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n units, waiting while they are not free. The context's error when it ends first (nothing is taken then).
  // Asking for more than the size is a programming fault.
  Status Acquire(const Context& ctx, int64_t n = 1) {
    if (n < 0 || n > size_) throw std::invalid_argument("semaphore: weight exceeds size");
    DoneRegistration reg;  // released after the lock below
    std::unique_lock lock(mu_);
    if (size_ - used_ >= n && waiters_.empty()) {
      used_ += n;
      return Ok();
    }
    if (ctx.Done()) return Fail(*ctx.Err());
    Waiter w{n};
    auto it = waiters_.insert(waiters_.end(), &w);
    lock.unlock();
    reg = ctx.OnDone([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    lock.lock();
    cv_.wait(lock, [&] { return w.granted || ctx.Done(); });
    if (w.granted) return Ok();
    bool was_first = it == waiters_.begin();
    waiters_.erase(it);
    if (was_first) GrantLocked();  // we may have been holding back smaller requests
    return Fail(*ctx.Err());
  }

  // Takes n units only when they are free now and nobody is waiting.
  bool TryAcquire(int64_t n = 1) {
    std::lock_guard lock(mu_);
    if (size_ - used_ >= n && waiters_.empty()) {
      used_ += n;
      return true;
    }
    return false;
  }

  // Callers queued in Acquire right now.
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  // Gives back n units. Giving back more than was taken is a programming fault.
  void Release(int64_t n = 1) {
    std::lock_guard lock(mu_);
    if (n < 0 || n > used_) throw std::logic_error("semaphore: released more than held");
    used_ -= n;
    GrantLocked();
  }

 private:
  struct Waiter {
    int64_t n;
    bool granted = false;
  };

  void GrantLocked() {
    bool any = false;
    while (!waiters_.empty() && size_ - used_ >= waiters_.front()->n) {
      used_ += waiters_.front()->n;
      waiters_.front()->granted = true;
      waiters_.pop_front();
      any = true;
    }
    if (any) cv_.notify_all();
  }

  mutable std::mutex mu_;  // guards used_, waiters_ and the waiters they point to
  std::condition_variable cv_;
  const int64_t size_;
  int64_t used_ = 0;
  std::list<Waiter*> waiters_;
};

}  // namespace base
