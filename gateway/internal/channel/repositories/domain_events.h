// What the channel repositories need of the core's domain event store: the pending events of an entity are stored
// on the same handle as its row.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::channel::repositories {

using DomainEvents = std::vector<std::shared_ptr<const core::DomainEventI>>;

class DomainEventSaver {
 public:
  virtual ~DomainEventSaver() = default;
  virtual base::Status SaveAll(const base::Context& ctx, const DomainEvents& events) = 0;
};

}  // namespace tolm::gateway::channel::repositories
