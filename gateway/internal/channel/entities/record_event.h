// How the entities record a domain event: the envelope stamped now, held as a pending event of the entity.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "gateway/core/entities/base_entity.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::channel::entities::detail {

template <class P>
void recordEvent(core::BaseEntity& entity, std::string name, const std::string& owner, P payload) {
  entity.AddDomainEvent(std::make_shared<const core::DomainEvent<P>>(
      core::NewDomainEvent(std::move(name), core::EntityID(entity.ID), core::OwnerID(owner), std::move(payload))));
}

}  // namespace tolm::gateway::channel::entities::detail
