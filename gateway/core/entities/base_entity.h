// The part every entity embeds: identifier, times, optimistic-lock version and the events raised but not yet stored.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/objects/id.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::core {

struct NewBaseEntityParams {
  core::ID ID{};  // the identifier the caller wants; the zero ID means none
};

// The values of a stored row.
struct ReconstructBaseEntityParams {
  base::Uuid ID{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Version = 0;
};

// Belongs to the one task that made or loaded the entity; nothing here locks.
class BaseEntity {
 public:
  BaseEntity() = default;

  // Adds 1 to Version and moves UpdatedAt to now (UTC). Never fails.
  base::Status IncrementVersion();
  // Appends the event to the pending list.
  void AddDomainEvent(std::shared_ptr<const DomainEventI> event);
  // The pending events in the order they were added; the entity keeps none.
  std::vector<std::shared_ptr<const DomainEventI>> PullDomainEvents();

  core::ID ID{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Version = 0;  // 1 when made, plus 1 for every change

  // JSON names; the gateway never writes an entity as JSON, the table documents the names.
  static constexpr auto Fields() {
    using base::json::Field;
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &BaseEntity::ID},
        Field{.name = "CreatedAt", .key = "createdAt", .member = &BaseEntity::CreatedAt},
        Field{.name = "UpdatedAt", .key = "updatedAt", .member = &BaseEntity::UpdatedAt},
        Field{.name = "Version", .key = "version", .member = &BaseEntity::Version},
    };
  }
  // Column names, in the same order; repositories write the columns themselves.
  static constexpr std::array<std::string_view, 4> Columns = {"id", "created_at", "updated_at", "version"};

 private:
  std::vector<std::shared_ptr<const DomainEventI>> domainEvents{};
};

namespace detail {
BaseEntity newBaseEntity(std::span<const NewBaseEntityParams> params);
}  // namespace detail

// A new entity: fresh version-4 identifier unless the first parameter holds a non-zero one (further parameters are
// ignored), CreatedAt = UpdatedAt = now in UTC, Version 1, no pending events.
template <std::same_as<NewBaseEntityParams>... P>
BaseEntity NewBaseEntity(const P&... params) {
  const std::array<NewBaseEntityParams, sizeof...(P)> list{params...};
  return detail::newBaseEntity(list);
}

// An entity loaded from its row: the stored values unchanged, no pending events.
BaseEntity ReconstructBaseEntity(const ReconstructBaseEntityParams& params);

}  // namespace tolm::gateway::core
