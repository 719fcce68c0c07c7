/*
 * Makes IDs from a given UUID or a fresh random one.
 */
#include "gateway/core/objects/id.h"

namespace tolm::gateway::core {

ID NewID() { return IDFromUUID(base::Uuid::NewV4()); }

ID IDFromUUID(const base::Uuid& uuid) { return ID(uuid); }

}  // namespace tolm::gateway::core
