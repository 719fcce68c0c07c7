/*
 * Shares a fixed number of bytes among claims and queues those that do not fit. Take books bytes
 * at once or leaves a claim; Give and Withdraw let AdmitLocked book waiting claims under the lock,
 * then call their callbacks after releasing it.
 */
#include "gateway/core/pkg/httpserver/body_budget.h"

#include <algorithm>
#include <utility>

namespace tolm::gateway::core::httpserver {

BodyBudget::Ticket BodyBudget::Take(size_t n, std::function<void()> admit, size_t holds) {
  const size_t bytes = Share(n);
  std::lock_guard lock(mu_);
  if ((waiting_.empty() || BlocksHeadLocked(holds)) && used_ + bytes <= capacity_) {
    used_ += bytes;
    return 0;
  }
  const Ticket ticket = next_++;
  waiting_.push_back(Claim{ticket, bytes, holds, std::move(admit)});
  return ticket;
}

bool BodyBudget::BlocksHeadLocked(size_t holds) const {
  // With a capacity of 100, a head claim of 80 cannot fit while this body holds 40 (120 > 100),
  // but a head claim of 60 can (exactly 100).
  return holds != 0 && !waiting_.empty() && waiting_.front().bytes + holds > capacity_;
}

void BodyBudget::AdmitLocked(std::deque<Claim>& out) {
  while (!waiting_.empty()) {
    auto next = waiting_.begin();
    if (used_ + next->bytes > capacity_) {
      // The search starts behind the head, which is known not to fit; after each admission the
      // loop tries the head again.
      next = std::find_if(waiting_.begin() + 1, waiting_.end(),
                          [&](const Claim& c) { return BlocksHeadLocked(c.holds) && used_ + c.bytes <= capacity_; });
      if (next == waiting_.end()) return;
    }
    used_ += next->bytes;
    out.push_back(std::move(*next));
    waiting_.erase(next);
  }
}

void BodyBudget::Give(size_t bytes) {
  std::deque<Claim> admitted;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
    AdmitLocked(admitted);
  }
  // Called without the lock, since std::mutex is not recursive and admit could then not come back
  // into this budget.
  for (Claim& c : admitted) c.admit();
}

bool BodyBudget::Withdraw(Ticket ticket) {
  std::deque<Claim> admitted;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Claim& c) { return c.ticket == ticket; });
    if (it != waiting_.end()) {
      waiting_.erase(it);
      found = true;
      AdmitLocked(admitted);  // the claims behind it may fit now
    }
  }
  for (Claim& c : admitted) c.admit();
  return found;
}

void BodyBudget::Clear() {
  std::deque<Claim> dropped;
  {
    std::lock_guard lock(mu_);
    // The swap leaves the callbacks to be destroyed after the lock is released, since dropping
    // what they captured can run other code.
    dropped.swap(waiting_);
  }
}

}  // namespace tolm::gateway::core::httpserver
