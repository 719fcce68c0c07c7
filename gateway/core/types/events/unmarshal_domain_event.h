// Typed reading of a domain event: the envelope with its payload as the concrete record, whatever form the event
// arrived in.
#pragma once

#include <string>
#include <typeinfo>

#include "base/error.h"
#include "base/json/record.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::core {

// The name of the event value's concrete type, as the "unexpected event type" message shows it.
std::string eventTypeName(const DomainEventI& event);

// An event whose dynamic type is exactly DomainEvent<T> comes back as a copy, identifier and time included.
// Any other event that offers its payload JSON is decoded into T: entity, owner and name are taken from the event,
// while the identifier and time stay zero. The event name is never compared with T.
template <class T>
base::Result<DomainEvent<T>> UnmarshalDomainEvent(const DomainEventI& event) {
  if (typeid(event) == typeid(DomainEvent<T>)) return static_cast<const DomainEvent<T>&>(event);
  const auto* provider = dynamic_cast<const PayloadProvider*>(&event);
  if (provider == nullptr) {
    return base::Fail(base::Error::New("unexpected event type " + eventTypeName(event) + " for domain event " +
                                       event.GetEventName()));
  }
  DomainEvent<T> out;
  if (base::Status s = base::json::Unmarshal(provider->GetPayload(), out.Payload); !s) {
    const std::string name = event.GetEventName();
    return base::Fail(
        base::Error::WithCause("failed to unmarshal payload for " + name + ": " + s.error().Text(), s.error()));
  }
  out.EntityID = event.GetEntityID();
  out.OwnerID = event.GetOwnerID();
  out.Name = event.GetEventName();
  return out;
}

}  // namespace tolm::gateway::core
