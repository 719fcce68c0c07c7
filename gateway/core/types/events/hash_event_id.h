// Deterministic event identifiers: a version-5 UUID over the SHA-256 digest of the event's canonical JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/uuid.h"

namespace tolm::gateway::core {

// a3bb189e-8bf9-3888-9912-ace4e6543002; every stored event identifier depends on it.
const base::Uuid& eventIDNamespace();

namespace detail {
// The identifier for a body's JSON text, or a random version-4 UUID when the body could not be written.
base::Uuid hashEventJSON(const base::Result<std::string>& json);
// The identifier for a body's JSON text.
base::Uuid hashEventText(std::string_view json);
}  // namespace detail

// Writes body with the canonical writer and names it: SHA-1 v5 under eventIDNamespace over the raw 32-byte
// SHA-256 digest of the text. Never fails: an unwritable body gets a random version-4 identifier.
template <class Body>
base::Uuid hashEventID(const Body& body) {
  std::string json;
  json.reserve(2048);  // an event's body, written once and dropped: room for it from the start
  base::json::Writer w(json);
  if (!base::json::Codec<Body>::Write(w, body)) return base::Uuid::NewV4();
  return detail::hashEventText(json);
}

}  // namespace tolm::gateway::core
