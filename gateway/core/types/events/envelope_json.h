// The JSON form shared by the domain and the integration envelope: the same members in the same order, the entity
// member only where the envelope has an entity, and the identifier as the hash of that form without "id".
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/writer.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/types/events/hash_event_id.h"

namespace tolm::gateway::core::detail {

// Domain envelopes name the entity they are about; integration envelopes have none.
template <class E>
concept envelopeWithEntity = requires(const E& e) { e.EntityID; };

// Members in this order: id, entityId (when the envelope has one), ownerId, time, name, payload; none left out.
template <class E>
base::Status writeEnvelope(base::json::Writer& w, const E& ev, bool with_id) {
  // The keys are fixed, so they are written already quoted rather than checked for escapes each time.
  w.BeginObject();
  if (with_id) {
    w.QuotedKey(R"(,"id":)");
    w.UuidValue(ev.ID);
  }
  if constexpr (envelopeWithEntity<E>) {
    w.QuotedKey(R"(,"entityId":)");
    w.UuidValue(ev.EntityID);
  }
  w.QuotedKey(R"(,"ownerId":)");
  w.String(ev.OwnerID);
  w.QuotedKey(R"(,"time":)");
  if (auto s = w.TimeValue(ev.Time); !s) return s;
  w.QuotedKey(R"(,"name":)");
  w.String(ev.Name);
  w.QuotedKey(R"(,"payload":)");
  if (auto s = base::json::Codec<decltype(ev.Payload)>::Write(w, ev.Payload); !s) return s;
  w.EndObject();
  return base::Ok();
}

template <class E>
base::Status readEnvelope(const base::json::Input& in, E& ev) {
  using base::json::Codec;
  if (in.IsNull()) return base::Ok();
  if (in.kind() != base::json::Kind::kObject) return base::json::Mismatch(in, "object");
  return in.ForEachMember([&](std::string_view key, const base::json::Input& value) -> base::Status {
    if (key == "id") return Codec<base::Uuid>::Read(value, ev.ID);
    if constexpr (envelopeWithEntity<E>) {
      if (key == "entityId") return Codec<base::Uuid>::Read(value, ev.EntityID);
    }
    if (key == "ownerId") return Codec<std::string>::Read(value, ev.OwnerID);
    if (key == "time") return Codec<base::Time>::Read(value, ev.Time);
    if (key == "name") return Codec<std::string>::Read(value, ev.Name);
    if (key == "payload") return Codec<decltype(ev.Payload)>::Read(value, ev.Payload);
    return base::Ok();
  });
}

// The body that names an envelope: its JSON form without "id".
template <class E>
struct IdentityBody {
  const E& event;
};

// The identifier of an envelope whose other members are set.
template <class E>
base::Uuid envelopeID(const E& ev) {
  return hashEventID(IdentityBody<E>{ev});
}

// The codec of an envelope type: written and read in the shared form.
template <class E>
struct EnvelopeCodec {
  static base::Status Write(base::json::Writer& w, const E& ev) { return writeEnvelope(w, ev, true); }
  static base::Status Read(const base::json::Input& in, E& ev) { return readEnvelope(in, ev); }
  static bool IsEmpty(const E&) { return false; }
};

}  // namespace tolm::gateway::core::detail

namespace base::json {

template <class E>
struct Codec<tolm::gateway::core::detail::IdentityBody<E>> {
  static Status Write(Writer& w, const tolm::gateway::core::detail::IdentityBody<E>& b) {
    return tolm::gateway::core::detail::writeEnvelope(w, b.event, false);
  }
  static Status Read(const Input&, tolm::gateway::core::detail::IdentityBody<E>&) {
    return Fail(Error::New("an identity body is only written"));
  }
  static bool IsEmpty(const tolm::gateway::core::detail::IdentityBody<E>&) { return false; }
};

}  // namespace base::json
