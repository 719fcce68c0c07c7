// Identifiers of events derived from another event: the same source and derived name always give the same one, so
// a second delivery of the source stores nothing new.
#pragma once

#include <string_view>
#include <utility>

#include "base/uuid.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::channel::handlers {

// The version-5 UUID in the OID namespace of the source's identifier text, "→" and the derived name, with true; the
// zero UUID and false when the source offers no identifier.
std::pair<base::Uuid, bool> derivedEventID(const core::DomainEventI& source, std::string_view derivedName);

}  // namespace tolm::gateway::channel::handlers
