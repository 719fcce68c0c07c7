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
namespace detail {
template <class Body>
base::Uuid writeAndHash(std::string& json, const Body& body) {
  base::json::Writer w(json);
  if (!base::json::Codec<Body>::Write(w, body)) return base::Uuid::NewV4();
  return hashEventText(json);
}
}  // namespace detail

template <class Body>
base::Uuid hashEventID(const Body& body) {
  // The text is only hashed and dropped, so each thread writes into one buffer of its own instead of allocating
  // and freeing one per event. A body whose writing names another event (the buffer is busy) gets a buffer of
  // its own, and a buffer grown by an unusually large body is let go again.
  constexpr size_t kKept = 64 << 10;
  thread_local std::string buffer;
  thread_local bool busy = false;
  if (busy) {
    std::string json;
    return detail::writeAndHash(json, body);
  }
  busy = true;
  buffer.clear();
  if (buffer.capacity() < 2048) buffer.reserve(2048);
  const base::Uuid id = detail::writeAndHash(buffer, body);
  if (buffer.capacity() > kKept) std::string().swap(buffer);
  busy = false;
  return id;
}

}  // namespace tolm::gateway::core
