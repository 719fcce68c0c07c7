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
#include "gateway/core/types/events/envelope_json.h"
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

// Offered by every domain envelope and by the outbox's raw events: when the event happened. Events derived from it
// take this time, so that deriving them again gives the same event. Ask with dynamic_cast.
class EventTimeProvider {
 public:
  virtual ~EventTimeProvider() = default;
  // The zero time when the event carries none.
  virtual base::Time GetTime() const = 0;
};

template <class T>
class DomainEvent : public DomainEventI,
                    public EventIDProvider,
                    public PayloadProvider,
                    public EventMarshaler,
                    public EventTimeProvider {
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
  base::Time GetTime() const override { return Time; }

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
class DomainEventRef final : public DomainEventI,
                             public EventIDProvider,
                             public PayloadProvider,
                             public EventMarshaler,
                             public EventTimeProvider {
 public:
  explicit DomainEventRef(std::shared_ptr<const DomainEvent<T>> event) : event_(std::move(event)) {}

  const DomainEvent<T>& Get() const { return *event_; }

  base::Uuid GetEntityID() const override { return event_->GetEntityID(); }
  std::string GetEventName() const override { return event_->GetEventName(); }
  std::string GetOwnerID() const override { return event_->GetOwnerID(); }
  std::string GetEventID() const override { return event_->GetEventID(); }
  std::string GetPayload() const override { return event_->GetPayload(); }
  base::Result<std::string> MarshalJSON() const override { return event_->MarshalJSON(); }
  base::Time GetTime() const override { return event_->GetTime(); }

 private:
  std::shared_ptr<const DomainEvent<T>> event_;
};

namespace detail {

// The common path of NewDomainEvent with the clock reading given; tests use it to fix the time.
template <class T>
DomainEvent<T> NewDomainEventAt(base::Time t, std::string name, EntityID entityID, OwnerID ownerID, T payload) {
  // Members set in place: through the constructor the payload would be moved once more.
  DomainEvent<T> ev;
  ev.EntityID = entityID.UUID();
  ev.OwnerID = std::move(ownerID).Text();
  ev.Time = t;
  ev.Name = std::move(name);
  ev.Payload = std::move(payload);
  ev.ID = envelopeID(ev);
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

// The envelope's JSON form: six members, none left out.
template <class T>
struct Codec<tolm::gateway::core::DomainEvent<T>>
    : tolm::gateway::core::detail::EnvelopeCodec<tolm::gateway::core::DomainEvent<T>> {};

}  // namespace base::json
