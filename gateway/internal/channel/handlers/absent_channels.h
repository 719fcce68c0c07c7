// The channels that a message handler found missing from the pool, so that it says so once per absence and not
// once per message: a backlog settled at start, before the channels are reconnected, would say it per row.
#pragma once

#include <atomic>
#include <mutex>
#include <set>

#include "base/uuid.h"

namespace tolm::gateway::channel::handlers {

class AbsentChannels {
 public:
  // True the first time the channel is missed since it was last found.
  bool Missed(const base::Uuid& channel) {
    std::lock_guard lock(mu_);
    const bool first = missing_.insert(channel).second;
    any_.store(!missing_.empty(), std::memory_order_relaxed);
    return first;
  }
  // The channel is in the pool again: its next absence is said once more. Costs no lock while nothing is missing.
  void Found(const base::Uuid& channel) {
    if (!any_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    missing_.erase(channel);
    any_.store(!missing_.empty(), std::memory_order_relaxed);
  }

 private:
  std::mutex mu_;                // guards missing_
  std::set<base::Uuid> missing_;
  std::atomic<bool> any_{false};  // whether missing_ holds anything, read without the lock
};

}  // namespace tolm::gateway::channel::handlers
