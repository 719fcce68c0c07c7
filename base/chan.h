// Channels between threads: a hand-off (capacity 0) or a bounded queue, closable, with context-aware blocking.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

inline const Error& kClosed = Error::Sentinel("send on closed channel");

namespace detail {

// One Select call as its channels see it: woken by every channel it waits on, and by its context. Once decided it is
// a receiver on none of them any more: it has taken a value, given up, or a hand-off sender has reserved it for a
// value that it will take next.
struct SelectWaiter {
  void Signal() {
    {
      std::lock_guard lock(mu);
      signaled = true;
    }
    cv.notify_all();
  }

  // Decides the select, unless that already happened; true for the caller that decided it.
  bool Decide() {
    std::lock_guard lock(mu);
    return !std::exchange(decided, true);
  }

  std::mutex mu;  // guards signaled and decided
  std::condition_variable cv;
  bool signaled = false;
  bool decided = false;
};

// What Select needs from a channel of any element type. Lock order: a channel's mutex, then a waiter's.
class SelectSource {
 public:
  virtual ~SelectSource() = default;
  virtual void AddWaiter(SelectWaiter* w) = 0;
  virtual void RemoveWaiter(SelectWaiter* w) = 0;
};

}  // namespace detail

// A handle: copies refer to the same channel. Values are delivered in the order they were sent by one sender.
template <class T>
class Chan {
 public:
  // capacity 0: Send waits until a receiver has taken the value. Otherwise up to capacity values wait in the channel.
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Ok once the value is in the channel (capacity > 0) or taken by a receiver (capacity 0); the context's error when
  // it ends first (the value is then not delivered); kClosed when the channel is or gets closed before that.
  Status Send(const Context& ctx, T value) const { return s_->Send(ctx, std::move(value)); }

  // The next value; nullopt once the channel is closed and everything sent before was received; the context's error
  // when it ends first.
  Result<std::optional<T>> Recv(const Context& ctx) const { return s_->Recv(ctx); }

  // Sends without waiting: true when there was room or (capacity 0) a waiting receiver is bound to take the value;
  // false when full or closed.
  bool TrySend(T value) const { return s_->TrySend(std::move(value)); }
  // Receives without waiting: nullopt when nothing is ready (see Closed() to tell a closed channel apart).
  std::optional<T> TryRecv() const {
    auto r = s_->Poll();
    if (r.kind == Kind::kValue) return std::move(r.value);
    return std::nullopt;
  }

  // Further sends fail with kClosed; values already in the channel can still be received. Closing twice is harmless.
  void Close() const { s_->Close(); }
  bool Closed() const { return s_->IsClosed(); }
  // Values waiting in the channel (including senders blocked on a hand-off).
  size_t Size() const { return s_->Size(); }
  size_t Capacity() const { return s_->capacity; }

 private:
  template <class U>
  friend class RecvCase;

  enum class Kind { kNone, kValue, kClosed };
  struct Polled {
    Kind kind = Kind::kNone;
    std::optional<T> value;
  };

  // A value offered on a hand-off channel. `waiting` is false for TrySend, whose value nobody waits on. An offer
  // reserved for a Select is that Select's alone to take.
  struct Offer {
    std::optional<T> value;
    bool taken = false;
    bool waiting = true;
    detail::SelectWaiter* reserved_for = nullptr;
  };
  static bool Unreserved(const std::shared_ptr<Offer>& o) { return o->reserved_for == nullptr; }

  // Declared before the lock in each blocking call, so that the registration is dropped after the lock is released.
  struct Wake {
    bool armed = false;
    DoneRegistration reg;
  };

  struct State : detail::SelectSource {
    explicit State(size_t cap) : capacity(cap) {}

    Status Send(const Context& ctx, T value) {
      if (capacity == 0) return SendHandOff(ctx, std::move(value));
      Wake wake;
      std::unique_lock lock(mu);
      for (;;) {
        if (closed) return Fail(kClosed);
        if (buffer.size() < capacity) {
          buffer.push_back(std::move(value));
          NotifyLocked();
          return Ok();
        }
        if (ctx.Done()) return Fail(*ctx.Err());
        WaitLocked(ctx, lock, wake);
      }
    }

    Status SendHandOff(const Context& ctx, T value) {
      Wake wake;
      std::unique_lock lock(mu);
      if (closed) return Fail(kClosed);
      if (ctx.Done()) return Fail(*ctx.Err());
      auto offer = std::make_shared<Offer>();
      offer->value = std::move(value);
      offers.push_back(offer);
      NotifyLocked();
      for (;;) {
        if (offer->taken) return Ok();
        std::optional<Error> err;
        if (closed) {
          err = kClosed;
        } else if (ctx.Done()) {
          err = *ctx.Err();
        }
        if (err) {
          std::erase(offers, offer);
          return Fail(*err);
        }
        WaitLocked(ctx, lock, wake);
      }
    }

    Result<std::optional<T>> Recv(const Context& ctx) {
      Wake wake;
      std::unique_lock lock(mu);
      ++receivers;
      struct Leave {
        size_t& n;
        ~Leave() { --n; }
      } leave{receivers};
      for (;;) {
        Polled r = PollLocked();
        if (r.kind == Kind::kValue) return std::optional<T>(std::move(r.value));
        if (r.kind == Kind::kClosed) return std::optional<T>();
        if (ctx.Done()) return Fail(*ctx.Err());
        WaitLocked(ctx, lock, wake);
      }
    }

    bool TrySend(T value) {
      std::lock_guard lock(mu);
      if (closed) return false;
      if (capacity > 0) {
        if (buffer.size() >= capacity) return false;
        buffer.push_back(std::move(value));
      } else {
        // Only a receiver that is waiting right now and not yet served by another sender may get it. A Recv call
        // leaves only when it finds no offer it may take, so each one counted here takes some offer. A Select may
        // be picking another case at this moment: it is claimed atomically, and then takes this very value.
        auto unserved = static_cast<size_t>(std::count_if(offers.begin(), offers.end(), Unreserved));
        detail::SelectWaiter* select = nullptr;
        if (receivers <= unserved) {
          auto it = std::find_if(waiters.begin(), waiters.end(), [](detail::SelectWaiter* w) { return w->Decide(); });
          if (it == waiters.end()) return false;
          select = *it;
        }
        auto offer = std::make_shared<Offer>();
        offer->value = std::move(value);
        offer->waiting = false;
        offer->reserved_for = select;
        offers.push_back(std::move(offer));
      }
      NotifyLocked();
      return true;
    }

    Polled Poll() {
      std::lock_guard lock(mu);
      return PollLocked();
    }

    // For a Select: the value reserved for it, else what any receiver could take, provided that the select is not
    // decided yet (it then is).
    Polled PollFor(detail::SelectWaiter* w) {
      std::lock_guard lock(mu);
      auto reserved = std::find_if(offers.begin(), offers.end(), [w](const auto& o) { return o->reserved_for == w; });
      if (reserved != offers.end()) return TakeLocked(reserved);
      if (!ReadyLocked() || !w->Decide()) return {};
      return PollLocked();
    }

    // A value, or the end of a closed and drained channel, for a receiver that nothing is reserved for.
    bool ReadyLocked() const {
      return closed || !buffer.empty() || std::any_of(offers.begin(), offers.end(), Unreserved);
    }

    Polled PollLocked() {
      if (!buffer.empty()) {
        Polled r{Kind::kValue, std::move(buffer.front())};
        buffer.pop_front();
        cv.notify_all();  // room for a blocked sender
        return r;
      }
      auto free = std::find_if(offers.begin(), offers.end(), Unreserved);
      if (free != offers.end()) return TakeLocked(free);
      return Polled{closed ? Kind::kClosed : Kind::kNone, std::nullopt};
    }

    Polled TakeLocked(typename std::deque<std::shared_ptr<Offer>>::iterator it) {
      auto offer = std::move(*it);
      offers.erase(it);
      offer->taken = true;
      cv.notify_all();  // its sender returns
      return Polled{Kind::kValue, std::move(offer->value)};
    }

    void Close() {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      // Blocked hand-off senders give up; values sent with TrySend stay to be received.
      std::erase_if(offers, [](const std::shared_ptr<Offer>& o) { return o->waiting; });
      NotifyLocked();
    }

    bool IsClosed() {
      std::lock_guard lock(mu);
      return closed;
    }

    size_t Size() {
      std::lock_guard lock(mu);
      return buffer.size() + offers.size();
    }

    void AddWaiter(detail::SelectWaiter* w) override {
      std::lock_guard lock(mu);
      waiters.push_back(w);
    }

    void RemoveWaiter(detail::SelectWaiter* w) override {
      std::lock_guard lock(mu);
      std::erase(waiters, w);
    }

    void NotifyLocked() {
      cv.notify_all();
      for (auto* w : waiters) w->Signal();
    }

    // Waits once for any change or for the context to end. The first call of a blocking operation only arms the
    // wake-up on the context's end, outside the lock (the callback may run at once and takes the lock itself), and
    // returns so that the caller checks again before sleeping.
    void WaitLocked(const Context& ctx, std::unique_lock<std::mutex>& lock, Wake& wake) {
      if (!wake.armed) {
        wake.armed = true;
        lock.unlock();
        wake.reg = ctx.OnDone([this] {
          { std::lock_guard l(mu); }
          cv.notify_all();
        });
        lock.lock();
        return;
      }
      cv.wait(lock);
    }

    const size_t capacity;
    std::mutex mu;  // guards every member below
    std::condition_variable cv;
    std::deque<T> buffer;
    std::deque<std::shared_ptr<Offer>> offers;
    std::vector<detail::SelectWaiter*> waiters;
    size_t receivers = 0;
    bool closed = false;
  };

  std::shared_ptr<State> s_;
};

}  // namespace base
