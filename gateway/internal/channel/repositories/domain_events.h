// The core's domain event store, to which every repository hands its entities' pending events on the same handle
// as their rows.
#pragma once

#include <memory>
#include <vector>

#include "gateway/core/repositories/domain_event_repository.h"

namespace tolm::gateway::channel::repositories {

using core::repositories::DomainEventRepository;
using DomainEvents = std::vector<core::repositories::DomainEventPtr>;

}  // namespace tolm::gateway::channel::repositories
