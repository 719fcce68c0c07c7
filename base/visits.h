// Calls into an object from threads that do not own it (a library's threads calling back into its user), counted so
// that the owner can let go of the object safely: it closes the door, waits for the visits of other threads to end,
// and learns whether the thread letting go is itself inside a visit, where the object must not be destroyed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace base {

class Visits {
 public:
  // One call in progress; ends when destroyed, on the thread that entered (ended on another, it is a programming
  // error). Empty (false) when the door was already closed.
  class [[nodiscard]] Visit {
   public:
    Visit() = default;
    Visit(Visit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), thread_(other.thread_) {}
    Visit& operator=(Visit&&) = delete;
    Visit(const Visit&) = delete;
    ~Visit();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Visits;
    Visit(Visits* owner, std::thread::id thread) : owner_(owner), thread_(thread) {}
    Visits* owner_ = nullptr;
    std::thread::id thread_;  // the thread that entered; the visit must end on it
  };

  Visits() = default;
  Visits(const Visits&) = delete;
  Visits& operator=(const Visits&) = delete;

  Visit Enter();
  // Whether the calling thread is inside a visit.
  bool HereNow() const;
  // Lets no visit start after this and returns once every visit of another thread has ended (the calling thread's
  // own, when it is inside one, cannot end while it waits). Two threads, each inside a visit, closing at once would
  // wait for each other for ever: that is a programming error, and the later one returns without waiting.
  void Close();
  // Lets no visit start after this, without waiting: true when no visit is in progress at all. An owner whose
  // visitor may be waiting for the owner's own thread (a callback that asked another thread to let go and waits for
  // it) hands the wait to a thread of its own when this is false.
  bool CloseIfIdle();

 private:
  mutable std::mutex mu_;
  std::condition_variable left_;
  std::multiset<std::thread::id> inside_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  // The threads waiting in Close while inside a visit of their own; guarded by mu_.
  std::multiset<std::thread::id> closing_inside_;
};

}  // namespace base
