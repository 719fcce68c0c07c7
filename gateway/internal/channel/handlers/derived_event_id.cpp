/*
 * Gives an event derived from another a repeatable identifier and a time, both read through
 * interfaces that the source may or may not implement.
 */
#include "gateway/internal/channel/handlers/derived_event_id.h"

#include <string>

namespace tolm::gateway::channel::handlers {

namespace {
// RFC 4122's namespace for ISO object identifiers.
const base::Uuid kOIDNamespace = *base::Uuid::Parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
}  // namespace

// The hashed text is identifier, arrow, derived name. Changing the arrow's bytes or the namespace
// would change every derived identifier, and replays would no longer match stored rows.
std::pair<base::Uuid, bool> derivedEventID(const core::DomainEventI& source, std::string_view derivedName) {
  const auto* ids = dynamic_cast<const core::EventIDProvider*>(&source);
  if (ids == nullptr) return {base::Uuid{}, false};
  std::string name = ids->GetEventID();
  name.append("\xE2\x86\x92");  // U+2192 RIGHTWARDS ARROW
  name.append(derivedName);
  return {base::Uuid::NewV5(kOIDNamespace, name), true};
}

base::Time sourceEventTime(const core::DomainEventI& source) {
  if (const auto* t = dynamic_cast<const core::EventTimeProvider*>(&source)) {
    // A zero time counts as missing and falls through to the clock.
    if (base::Time at = t->GetTime(); !at.IsZero()) return at.UTC();
  }
  return base::Time::Now().UTC();
}

}  // namespace tolm::gateway::channel::handlers
