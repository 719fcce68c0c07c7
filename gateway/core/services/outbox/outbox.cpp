/*
 * Turns a claimed outbox row into an event for handlers, and such an event back into its JSON
 * envelope. Reading is lenient, with the row's own columns filling gaps in the envelope, while
 * writing fails on a time or payload that cannot be encoded.
 */
#include "gateway/core/services/outbox/outbox.h"

#include "base/json/writer.h"

namespace tolm::gateway::core::outbox {

namespace {
// Empty or malformed text gives a default Uuid, so a bad identifier does not stop the row from
// being delivered.
base::Uuid uuidOrNil(const std::string& text) {
  auto parsed = base::Uuid::Parse(text);
  return parsed ? *parsed : base::Uuid();
}
}  // namespace

base::Result<std::string> rawDomainEvent::MarshalJSON() const {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String(eventID_.String());
  w.Key("entityId");
  w.String(entityID_.String());
  w.Key("ownerId");
  w.String(ownerID_);
  w.Key("time");
  if (auto s = w.TimeValue(time_); !s) return base::Fail(s.error());
  w.Key("name");
  w.String(eventName_);
  w.Key("payload");
  // Empty text is not a JSON value, so null keeps the object valid.
  if (payload_.empty()) {
    w.Null();
  } else if (auto s = w.Raw(payload_); !s) {
    return base::Fail(s.error());
  }
  w.EndObject();
  return out;
}

rawDomainEvent rawDomainEventFromRow(const outboxRow& row, const base::log::Logger& log) {
  payloadEnvelope env;
  if (base::Status s = base::json::Unmarshal(row.payload, env); !s) {
    log.Warn("outbox dispatcher: failed to unmarshal payload envelope, using raw payload",
             {{"id", row.id}, {"event", row.name}, {"error", s.error()}});
    return rawDomainEvent(base::Uuid(), base::Uuid(), row.ownerID, row.name, base::Time(), row.payload);
  }
  // Each field falls back by itself: an envelope with a name but no ownerId keeps its name and
  // takes the row's owner.
  return rawDomainEvent(uuidOrNil(env.ID), uuidOrNil(env.EntityID), env.OwnerID.empty() ? row.ownerID : env.OwnerID,
                        env.Name.empty() ? row.name : env.Name, env.Time,
                        env.Payload.empty() ? row.payload : env.Payload.text);
}

}  // namespace tolm::gateway::core::outbox
