/*
 * Builds new and reloaded entities and keeps their version, change time and pending events, all in
 * memory.
 */
#include "gateway/core/entities/base_entity.h"

#include <utility>

namespace tolm::gateway::core {

namespace detail {

BaseEntity newBaseEntity(std::span<const NewBaseEntityParams> params) {
  // A single clock reading serves both times, so CreatedAt equals UpdatedAt exactly in a new
  // entity.
  const base::Time now = base::Time::Now().UTC();
  core::ID id = NewID();  // drawn on every call, also when the caller brings one
  if (!params.empty() && !params.front().ID.IsZero()) id = params.front().ID;
  BaseEntity e;
  e.ID = id;
  e.CreatedAt = now;
  e.UpdatedAt = now;
  e.Version = 1;
  return e;
}

}  // namespace detail

BaseEntity ReconstructBaseEntity(const ReconstructBaseEntityParams& params) {
  BaseEntity e;
  e.ID = IDFromUUID(params.ID);
  e.CreatedAt = params.CreatedAt;
  e.UpdatedAt = params.UpdatedAt;
  e.Version = params.Version;
  return e;
}

base::Status BaseEntity::IncrementVersion() {
  ++Version;
  UpdatedAt = base::Time::Now().UTC();
  return base::Ok();
}

void BaseEntity::AddDomainEvent(std::shared_ptr<const DomainEventI> event) { domainEvents.push_back(std::move(event)); }

std::vector<std::shared_ptr<const DomainEventI>> BaseEntity::PullDomainEvents() {
  // The exchange puts an empty list in place of the old one, so a second pull returns nothing and
  // no event is handed out twice.
  return std::exchange(domainEvents, {});
}

}  // namespace tolm::gateway::core
