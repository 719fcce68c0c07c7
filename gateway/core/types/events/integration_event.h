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
#include "gateway/core/types/events/hash_event_id.h"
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
base::Status writeIntegrationEvent(base::json::Writer& w, const IntegrationEvent<T>& ev, bool with_id) {
  w.BeginObject();
  if (with_id) {
    w.Key("id");
    w.String(ev.ID.String());
  }
  w.Key("ownerId");
  w.String(ev.OwnerID);
  w.Key("time");
  if (auto s = w.TimeValue(ev.Time); !s) return s;
  w.Key("name");
  w.String(ev.Name);
  w.Key("payload");
  if (auto s = base::json::Codec<T>::Write(w, ev.Payload); !s) return s;
  w.EndObject();
  return base::Ok();
}

template <class T>
struct IntegrationIdentityBody {
  const IntegrationEvent<T>& event;
};

template <class T>
IntegrationEvent<T> NewIntegrationEventAt(base::Time t, std::string name, OwnerID ownerID, T payload) {
  IntegrationEvent<T> ev({}, std::move(ownerID).Text(), t, std::move(name), std::move(payload));
  ev.ID = hashEventID(IntegrationIdentityBody<T>{ev});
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

template <class T>
struct Codec<tolm::gateway::core::detail::IntegrationIdentityBody<T>> {
  static Status Write(Writer& w, const tolm::gateway::core::detail::IntegrationIdentityBody<T>& b) {
    return tolm::gateway::core::detail::writeIntegrationEvent(w, b.event, false);
  }
  static Status Read(const Input&, tolm::gateway::core::detail::IntegrationIdentityBody<T>&) {
    return Fail(Error::New("an identity body is only written"));
  }
  static bool IsEmpty(const tolm::gateway::core::detail::IntegrationIdentityBody<T>&) { return false; }
};

// The envelope's JSON form: five members, none left out, no entity.
template <class T>
struct Codec<tolm::gateway::core::IntegrationEvent<T>> {
  static Status Write(Writer& w, const tolm::gateway::core::IntegrationEvent<T>& ev) {
    return tolm::gateway::core::detail::writeIntegrationEvent(w, ev, true);
  }
  static Status Read(const Input& in, tolm::gateway::core::IntegrationEvent<T>& ev) {
    if (in.IsNull()) return Ok();
    if (in.kind() != Kind::kObject) return Mismatch(in, "object");
    return in.ForEachMember([&](std::string_view key, const Input& value) -> Status {
      if (key == "id") return Codec<Uuid>::Read(value, ev.ID);
      if (key == "ownerId") return Codec<std::string>::Read(value, ev.OwnerID);
      if (key == "time") return Codec<Time>::Read(value, ev.Time);
      if (key == "name") return Codec<std::string>::Read(value, ev.Name);
      if (key == "payload") return Codec<T>::Read(value, ev.Payload);
      return Ok();
    });
  }
  static bool IsEmpty(const tolm::gateway::core::IntegrationEvent<T>&) { return false; }
};

}  // namespace base::json
