// The line in which this process's writers of one database file wait for SQLite's write lock.
//
// SQLite lets a writer that finds the lock taken wait only by napping and trying again (the busy handler), in no
// order: under a burst of hundreds of writers a waiter can lose every round until its busy time-out, while the
// lock changes hands by chance. Writers of this process therefore first take their turn here, first come, first
// served, and meet SQLite's lock only with a writer of another process (which the busy time-out still bounds).
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/steady_time.h"

namespace base::sqlite {

// Shared by the handles of one file in a process (Options::write_queue). One turn is held at a time.
class WriteQueue {
 public:
  // The right to take SQLite's write lock; given back when destroyed or released. Empty when none was taken.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Release(); }

    explicit operator bool() const { return queue_ != nullptr; }
    void Release();
    // Gives the turn back after its holder met a writer of another process past the busy time-out: the line has
    // not moved, so the writers behind keep the patience they had. Counted as a move, each such failure would
    // give every waiter a fresh busy time-out, and they could wait for as long as that writer holds the lock.
    void ReleaseStuck();

   private:
    friend class WriteQueue;
    explicit Turn(WriteQueue* queue) : queue_(queue) {}
    WriteQueue* queue_ = nullptr;
  };

  WriteQueue() = default;
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Waits behind the callers that asked before. Fails with ctx's error when ctx ends first (the caller leaves the
  // line), and with SQLite's busy error ("database is locked") when no turn has changed hands for `patience`: as
  // the busy time-out bounds a wait for another connection's lock, this bounds a wait behind a holder that does
  // not end. A thread that holds the current turn and asks again would wait for itself: it gets an empty turn at
  // once, and SQLite's lock decides, as it would with no line (its busy time-out, or at once a busy error).
  Result<Turn> Take(const Context& ctx, SteadyDuration patience);
  // The turn when nobody holds it and nobody waits, else an empty one; never waits.
  Turn TryTake();
  // Callers waiting now (not counting the holder).
  size_t Waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    std::thread::id thread;
    bool granted = false;
    bool woken = false;  // by the end of its context
  };
  void Give(bool moved);

  mutable std::mutex mu_;  // guards held_, holder_, moved_at_, waiters_ and the waiters they point to
  bool held_ = false;
  std::thread::id holder_;  // the thread that took the turn now held
  SteadyTime moved_at_;     // when a turn last changed hands
  std::list<Waiter*> waiters_;
};

}  // namespace base::sqlite
