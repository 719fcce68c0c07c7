/*
 * Names an event's dynamic type, which typeid reads through the polymorphic reference.
 */
#include "gateway/core/types/events/unmarshal_domain_event.h"

#include "base/type_name.h"

namespace tolm::gateway::core {

std::string eventTypeName(const DomainEventI& event) { return base::DemangledName(typeid(event)); }

}  // namespace tolm::gateway::core
