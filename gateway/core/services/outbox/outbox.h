// An outbox row as a claim reads it back, and the domain event rebuilt from it for the handlers.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/log/logger.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::core::outbox {

inline constexpr int64_t kBatchSize = 50;
inline constexpr int64_t kLeaseMillis = 30000;
inline constexpr int64_t kAttemptLimit = 5;

// One claimed row.
struct outboxRow {
  std::string id;
  std::string name;
  std::string ownerID;  // empty for NULL
  std::string payload;  // the stored envelope text, as it is
  int64_t attempts = 0;
};

// The stored envelope's members as texts, so that an unparsable identifier reads as the nil one instead of failing.
struct payloadEnvelope {
  std::string ID;
  std::string EntityID;
  std::string OwnerID;
  std::string Name;
  base::Time Time;
  base::json::RawJson Payload;

  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &payloadEnvelope::ID},
        Field{.name = "EntityID", .key = "entityId", .member = &payloadEnvelope::EntityID},
        Field{.name = "OwnerID", .key = "ownerId", .member = &payloadEnvelope::OwnerID},
        Field{.name = "Name", .key = "name", .member = &payloadEnvelope::Name},
        Field{.name = "Time", .key = "time", .member = &payloadEnvelope::Time},
        Field{.name = "Payload", .key = "payload", .member = &payloadEnvelope::Payload},
    };
  }
};

// A stored domain event as its handlers see it: read like any envelope, its payload decoded through
// UnmarshalDomainEvent.
class rawDomainEvent final : public DomainEventI, public EventIDProvider, public PayloadProvider,
                             public EventMarshaler, public EventTimeProvider {
 public:
  rawDomainEvent(base::Uuid eventID, base::Uuid entityID, std::string ownerID, std::string eventName, base::Time time,
                 std::string payload)
      : eventID_(eventID), entityID_(entityID), ownerID_(std::move(ownerID)), eventName_(std::move(eventName)),
        time_(time), payload_(std::move(payload)) {}

  std::string GetEventID() const override { return eventID_.String(); }
  base::Uuid GetEntityID() const override { return entityID_; }
  std::string GetOwnerID() const override { return ownerID_; }
  std::string GetEventName() const override { return eventName_; }
  // The payload bytes unchanged; possibly empty, possibly not JSON (a row that held no envelope).
  std::string GetPayload() const override { return payload_; }
  // {id, entityId, ownerId, time, name, payload}; an empty payload is written as null.
  base::Result<std::string> MarshalJSON() const override;

  base::Time GetTime() const override { return time_; }

 private:
  base::Uuid eventID_;
  base::Uuid entityID_;
  std::string ownerID_;
  std::string eventName_;
  base::Time time_;
  std::string payload_;
};

// The event of a claimed row. A payload that is no envelope is not a failure: it is logged at warn level and the
// event is made from the row alone, with the whole text as its payload.
rawDomainEvent rawDomainEventFromRow(const outboxRow& row, const base::log::Logger& log);

}  // namespace tolm::gateway::core::outbox
