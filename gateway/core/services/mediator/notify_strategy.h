// The wake-up between two looks at an outbox lane: a poller waits on it, writers nudge it after a commit.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"

namespace tolm::gateway::core::mediator {

// Notify (from CommitNotifier) records a nudge and never blocks; Wait returns after the strategy's pause, at once
// on a pending nudge, or with the context's error when it ends first.
class NotifyStrategy : public unitofwork::CommitNotifier {
 public:
  virtual base::Status Close() = 0;
  virtual base::Status Wait(const base::Context& ctx, std::string_view source) = 0;
  // The poller's last look found rows, fewer than a batch: a lane that is being written to is looked at again
  // soon, also where its writers cannot nudge (a writer outside a unit of work, another process). Never blocks.
  virtual void RowsFound(std::string_view source) { (void)source; }
};

}  // namespace tolm::gateway::core::mediator
