// The one way the gateway stores domain events: the event log and the outbox's domain lane.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::core::repositories {

using DomainEventPtr = std::shared_ptr<const DomainEventI>;

class DomainEventRepository {
 public:
  virtual ~DomainEventRepository() = default;
  // SaveAll with a list of that one event.
  virtual base::Status Save(const base::Context& ctx, const DomainEventPtr& event) = 0;
  // Writes each event to shared_events and shared_outbox, in list order; inside the caller's unit of work when ctx
  // carries one. An event whose id is already stored is skipped, table by table.
  virtual base::Status SaveAll(const base::Context& ctx, const std::vector<DomainEventPtr>& events) = 0;
};

}  // namespace tolm::gateway::core::repositories
