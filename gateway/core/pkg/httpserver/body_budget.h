// The bytes of large request bodies that the server holds at once. Every such body is read whole into memory and
// decoded into a few more copies; without a bound, a handful of large requests at once would take gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace tolm::gateway::core::httpserver {

class BodyBudget {
 public:
  using Ticket = uint64_t;  // 0: none

  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // What a claim of n bytes holds: n, but never more than the whole budget (a body that large goes alone).
  size_t Share(size_t n) const { return n < capacity_ ? n : capacity_; }

  // Takes Share(n) bytes at once when they are free and nobody waits before: returns 0. Otherwise queues the claim
  // in arrival order and returns its ticket; admit is called once its bytes are taken, on the thread that gives
  // bytes back (it must only hand the work on). A body that holds `holds` bytes already and claims its rest goes
  // before a claim that can fit only once those bytes are given back: in turn, both would wait for good.
  Ticket Take(size_t n, std::function<void()> admit, size_t holds = 0);
  // Gives back bytes that Take (or an admission) took, and admits the waiting claims that now fit, in order.
  void Give(size_t bytes);
  // Withdraws a waiting claim: true when it was still waiting (it never gets its bytes), false when it was admitted.
  bool Withdraw(Ticket ticket);
  // Drops every waiting claim without admitting it: nothing would run what they hand on any more.
  void Clear();

 private:
  struct Claim {
    Ticket ticket;
    size_t bytes;
    size_t holds;  // what the claiming body holds already
    std::function<void()> admit;
  };
  // Moves the claims that fit from the head of the queue into out, taking their bytes, and any claim that fits of a
  // body whose bytes the head waits for. Called with mu_ held.
  void AdmitLocked(std::deque<Claim>& out);

  const size_t capacity_;
  std::mutex mu_;  // guards used_, next_ and waiting_
  size_t used_ = 0;
  Ticket next_ = 1;
  std::deque<Claim> waiting_;
  // The head waits for bytes that a body holding `holds` has: that body's claim goes first.
  bool BlocksHeadLocked(size_t holds) const;
};

}  // namespace tolm::gateway::core::httpserver
