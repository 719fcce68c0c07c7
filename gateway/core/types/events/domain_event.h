// The generic domain-event envelope, the interface through which events of any payload type travel, and the two
// capabilities (event identifier, payload JSON) that callers discover at run time.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/types/events/hash_event_id.h"
#include "gateway/core/types/events/identifiers.h"

namespace tolm::gateway::core {

// Every domain event, whatever its payload. Events are made once and handed on as shared_ptr<const DomainEventI>.
class DomainEventI {
 public:
  virtual ~DomainEventI() = default;
  virtual base::Uuid GetEntityID() const = 0;
  virtual std::string GetEventName() const = 0;
  virtual std::string GetOwnerID() const = 0;
};

// Offered by every envelope (domain and integration) and by the outbox's raw events; ask with dynamic_cast.
class EventIDProvider {
 public:
  virtual ~EventIDProvider() = default;
  // The canonical 36-character text of the identifier; the zero UUID gives its text, never an empty one.
  virtual std::string GetEventID() const = 0;
};

// Offered by every domain envelope and by the outbox's raw events; ask with dynamic_cast.
class PayloadProvider {
 public:
  virtual ~PayloadProvider() = default;
  // The payload's JSON text, written anew on every call; empty when it cannot be written.
  virtual std::string GetPayload() const = 0;
};

// Offered by every domain envelope and by the outbox's raw events: the whole event as its JSON envelope (what the
// outbox stores). Ask with dynamic_cast; an event without it cannot be written as JSON.
class EventMarshaler {
 public:
  virtual ~EventMarshaler() = default;
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

template <class T>
class DomainEvent : public DomainEventI, public EventIDProvider, public PayloadProvider, public EventMarshaler {
 public:
  DomainEvent() = default;
  DomainEvent(const base::Uuid& id, const base::Uuid& entity, std::string owner, base::Time time, std::string name,
              T payload)
      : ID(id), EntityID(entity), OwnerID(std::move(owner)), Time(time), Name(std::move(name)),
        Payload(std::move(payload)) {}

  base::Uuid GetEntityID() const override { return EntityID; }
  std::string GetEventName() const override { return Name; }
  std::string GetOwnerID() const override { return OwnerID; }
  std::string GetEventID() const override { return ID.String(); }
  std::string GetPayload() const override;
  base::Result<std::string> MarshalJSON() const override { return base::json::Marshal(*this); }

  // JSON member order: id, entityId, ownerId, time, name, payload.
  base::Uuid ID;
  base::Uuid EntityID;
  std::string OwnerID;
  base::Time Time;  // UTC, full clock resolution
  std::string Name;
  T Payload;
};

// An event handed on by reference rather than by value. Typed reading never takes it for the same type: it reads it
// through its payload JSON, so the identifier and time of the referenced envelope are not carried over.
template <class T>
class DomainEventRef final : public DomainEventI, public EventIDProvider, public PayloadProvider, public EventMarshaler {
 public:
  explicit DomainEventRef(std::shared_ptr<const DomainEvent<T>> event) : event_(std::move(event)) {}

  const DomainEvent<T>& Get() const { return *event_; }

  base::Uuid GetEntityID() const override { return event_->GetEntityID(); }
  std::string GetEventName() const override { return event_->GetEventName(); }
  std::string GetOwnerID() const override { return event_->GetOwnerID(); }
  std::string GetEventID() const override { return event_->GetEventID(); }
  std::string GetPayload() const override { return event_->GetPayload(); }
  base::Result<std::string> MarshalJSON() const override { return event_->MarshalJSON(); }

 private:
  std::shared_ptr<const DomainEvent<T>> event_;
};

namespace detail {

// The envelope's JSON members; without the "id" member this is the identity body that the identifier hashes.
template <class T>
base::Status writeDomainEvent(base::json::Writer& w, const DomainEvent<T>& ev, bool with_id) {
  w.BeginObject();
  if (with_id) {
    w.Key("id");
    w.UuidValue(ev.ID);
  }
  w.Key("entityId");
  w.UuidValue(ev.EntityID);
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

// The body that names a domain event: its JSON form without "id".
template <class T>
struct DomainIdentityBody {
  const DomainEvent<T>& event;
};

// The common path of NewDomainEvent with the clock reading given; tests use it to fix the time.
template <class T>
DomainEvent<T> NewDomainEventAt(base::Time t, std::string name, EntityID entityID, OwnerID ownerID, T payload) {
  DomainEvent<T> ev({}, entityID.UUID(), std::move(ownerID).Text(), t, std::move(name), std::move(payload));
  ev.ID = hashEventID(DomainIdentityBody<T>{ev});
  return ev;
}

}  // namespace detail

// Builds an envelope at the current wall-clock time (UTC, full resolution); its identifier is the hash of its own
// JSON form without "id", so equal content at an equal clock reading gives an equal identifier. Never fails.
template <class T>
DomainEvent<T> NewDomainEvent(std::string name, EntityID entityID, OwnerID ownerID, T payload) {
  return detail::NewDomainEventAt(base::Time::Now().UTC(), std::move(name), std::move(entityID), std::move(ownerID),
                                  std::move(payload));
}

template <class T>
std::string DomainEvent<T>::GetPayload() const {
  if constexpr (std::is_same_v<T, base::json::RawJson>) {
    // Stored text as it was read back: compacted, "null" when nothing is held, empty when it is not JSON.
    if (Payload.empty()) return "null";
    auto compact = base::json::Compact(Payload.text);
    return compact ? std::move(*compact) : std::string();
  } else {
    auto json = base::json::Marshal(Payload);
    return json ? std::move(*json) : std::string();
  }
}

}  // namespace tolm::gateway::core

namespace base::json {

template <class T>
struct Codec<tolm::gateway::core::detail::DomainIdentityBody<T>> {
  static Status Write(Writer& w, const tolm::gateway::core::detail::DomainIdentityBody<T>& b) {
    return tolm::gateway::core::detail::writeDomainEvent(w, b.event, false);
  }
  static Status Read(const Input&, tolm::gateway::core::detail::DomainIdentityBody<T>&) {
    return Fail(Error::New("an identity body is only written"));
  }
  static bool IsEmpty(const tolm::gateway::core::detail::DomainIdentityBody<T>&) { return false; }
};

// The envelope's JSON form: six members, none left out.
template <class T>
struct Codec<tolm::gateway::core::DomainEvent<T>> {
  static Status Write(Writer& w, const tolm::gateway::core::DomainEvent<T>& ev) {
    return tolm::gateway::core::detail::writeDomainEvent(w, ev, true);
  }
  static Status Read(const Input& in, tolm::gateway::core::DomainEvent<T>& ev) {
    if (in.IsNull()) return Ok();
    if (in.kind() != Kind::kObject) return Mismatch(in, "object");
    return in.ForEachMember([&](std::string_view key, const Input& value) -> Status {
      if (key == "id") return Codec<Uuid>::Read(value, ev.ID);
      if (key == "entityId") return Codec<Uuid>::Read(value, ev.EntityID);
      if (key == "ownerId") return Codec<std::string>::Read(value, ev.OwnerID);
      if (key == "time") return Codec<Time>::Read(value, ev.Time);
      if (key == "name") return Codec<std::string>::Read(value, ev.Name);
      if (key == "payload") return Codec<T>::Read(value, ev.Payload);
      return Ok();
    });
  }
  static bool IsEmpty(const tolm::gateway::core::DomainEvent<T>&) { return false; }
};

}  // namespace base::json
