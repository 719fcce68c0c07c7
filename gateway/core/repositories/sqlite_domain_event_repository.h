// DomainEventRepository over the store's handle, or the transaction of the caller's unit of work.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/repositories/domain_event_repository.h"

namespace tolm::gateway::core::repositories {

inline constexpr std::string_view kInsertOutboxIgnoringRepeats =
    "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO NOTHING";

// Holds no state beyond its fields: safe for any number of concurrent callers. Never nudges the outbox; rows
// written outside a unit of work are found by polling.
class SqliteDomainEventRepository final : public DomainEventRepository {
 public:
  // store is shared, not owned; source is the lane written to both tables ("gateway" in this service).
  SqliteDomainEventRepository(std::shared_ptr<const sqlite::SqliteStore> store, std::string source,
                              std::shared_ptr<const base::Clock> clock = base::Clock::Real());

  base::Status Save(const base::Context& ctx, const DomainEventPtr& event) override;
  // Errors: "sqlite domain event repo: insert event <name>: ...", "... marshal envelope <name>: ...",
  // "... insert outbox <name>: ...". The first failure ends the call.
  base::Status SaveAll(const base::Context& ctx, const std::vector<DomainEventPtr>& events) override;

 private:
  std::shared_ptr<const sqlite::SqliteStore> store_;
  std::string source_;
  std::shared_ptr<const base::Clock> clock_;  // the batch time and the fallback event ids
};

std::shared_ptr<SqliteDomainEventRepository> NewSqliteDomainEventRepository(
    std::shared_ptr<const sqlite::SqliteStore> store, std::string source);

}  // namespace tolm::gateway::core::repositories
