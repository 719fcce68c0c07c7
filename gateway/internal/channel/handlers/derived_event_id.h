// Identifiers of events derived from another event: the same source and derived name always give the same one, so
// a second delivery of the source stores nothing new.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/core/types/events/integration_event.h"

namespace tolm::gateway::channel::handlers {

// The version-5 UUID in the OID namespace of the source's identifier text, "→" and the derived name, with true; the
// zero UUID and false when the source offers no identifier.
std::pair<base::Uuid, bool> derivedEventID(const core::DomainEventI& source, std::string_view derivedName);

// When the source happened; the clock's reading (UTC) when it carries no time.
base::Time sourceEventTime(const core::DomainEventI& source);

// The integration event derived from a domain event, named after the source and stamped with the source's time: a
// delivery repeated after a crash builds the very same event, and the outbox keeps the row it already has. A source
// without an identifier of its own (a stored row that held no envelope) keeps the content-hashed identifier.
template <class T>
core::IntegrationEvent<T> derivedIntegrationEvent(const core::DomainEventI& source, std::string name,
                                                  core::OwnerID owner, T payload) {
  auto out = core::detail::NewIntegrationEventAt(sourceEventTime(source), std::move(name), std::move(owner),
                                                 std::move(payload));
  const auto* ids = dynamic_cast<const core::EventIDProvider*>(&source);
  if (ids != nullptr && ids->GetEventID() != base::Uuid().String()) out.ID = derivedEventID(source, out.Name).first;
  return out;
}

}  // namespace tolm::gateway::channel::handlers
