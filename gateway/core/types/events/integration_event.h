// The generic integration-event envelope published to the daemon: like the domain envelope, without an entity.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/core/types/events/envelope_json.h"
#include "gateway/core/types/events/identifiers.h"

namespace tolm::gateway::core {

// Every integration event, whatever its payload. The identifier is offered through EventIDProvider, the JSON form
// through EventMarshaler.
class IntegrationEventI {
 public:
  virtual ~IntegrationEventI() = default;
  virtual std::string GetEventName() const = 0;
  virtual std::string GetOwnerID() const = 0;
};

template <class T>
class IntegrationEvent : public IntegrationEventI, public EventIDProvider, public EventMarshaler {
 public:
  IntegrationEvent() = default;
  IntegrationEvent(const base::Uuid& id, std::string owner, base::Time time, std::string name, T payload)
      : ID(id), OwnerID(std::move(owner)), Time(time), Name(std::move(name)), Payload(std::move(payload)) {}

  std::string GetEventName() const override { return Name; }
  std::string GetOwnerID() const override { return OwnerID; }
  std::string GetEventID() const override { return ID.String(); }
  base::Result<std::string> MarshalJSON() const override { return base::json::Marshal(*this); }

  // JSON member order: id, ownerId, time, name, payload.
  base::Uuid ID;
  std::string OwnerID;
  base::Time Time;  // UTC, full clock resolution
  std::string Name;
  T Payload;
};

namespace detail {

template <class T>
IntegrationEvent<T> NewIntegrationEventAt(base::Time t, std::string name, OwnerID ownerID, T payload) {
  IntegrationEvent<T> ev({}, std::move(ownerID).Text(), t, std::move(name), std::move(payload));
  ev.ID = envelopeID(ev);
  return ev;
}

}  // namespace detail

// Builds an envelope at the current wall-clock time; its identifier hashes its JSON form without "id", so the same
// envelope published twice keeps one identifier while a rebuilt one gets another. Never fails.
template <class T>
IntegrationEvent<T> NewIntegrationEvent(std::string name, OwnerID ownerID, T payload) {
  return detail::NewIntegrationEventAt(base::Time::Now().UTC(), std::move(name), std::move(ownerID),
                                       std::move(payload));
}

}  // namespace tolm::gateway::core

namespace base::json {

// The envelope's JSON form: five members, none left out, no entity.
template <class T>
struct Codec<tolm::gateway::core::IntegrationEvent<T>>
    : tolm::gateway::core::detail::EnvelopeCodec<tolm::gateway::core::IntegrationEvent<T>> {};

}  // namespace base::json
