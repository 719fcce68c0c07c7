// DomainEventRepository over the store's handle, or the transaction of the caller's unit of work.
#pragma once

#include <functional>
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

// A look between an event's two writes. The shipped program has none; the test build holds the process there, to
// kill it inside the window that the transaction must close.
struct SaveProbe {
  // After the event's row in the event log, before its outbox row; on the saving task.
  std::function<void(const DomainEventI&)> betweenWrites;
};

// Holds no state beyond its fields: safe for any number of concurrent callers. Never nudges the outbox; rows
// written outside a unit of work are found by polling.
class SqliteDomainEventRepository final : public DomainEventRepository {
 public:
  // store is shared, not owned; source is the lane written to both tables ("gateway" in this service).
  SqliteDomainEventRepository(std::shared_ptr<const sqlite::SqliteStore> store, std::string source,
                              std::shared_ptr<const base::Clock> clock = base::Clock::Real(), SaveProbe probe = {});

  base::Status Save(const base::Context& ctx, const DomainEventPtr& event) override;
  // Writes every event's two rows inside the caller's transaction, or in one of its own when ctx carries none:
  // the events of a call and their outbox rows are stored together or not at all, so no event waits in the log
  // for an outbox row that nothing would write. Errors: "sqlite domain event repo: insert event <name>: ...",
  // "... marshal envelope <name>: ...", "... insert outbox <name>: ...", and for a transaction of its own
  // "sqlite domain event repo: begin: ..." and "... commit: ...". The first failure ends the call.
  base::Status SaveAll(const base::Context& ctx, const std::vector<DomainEventPtr>& events) override;

 private:
  base::Status write(const base::Context& ctx, const std::vector<DomainEventPtr>& events);

  std::shared_ptr<const sqlite::SqliteStore> store_;
  std::string source_;
  std::shared_ptr<const base::Clock> clock_;  // the batch time and the fallback event ids
  SaveProbe probe_;
};

std::shared_ptr<SqliteDomainEventRepository> NewSqliteDomainEventRepository(
    std::shared_ptr<const sqlite::SqliteStore> store, std::string source, SaveProbe probe = {});

}  // namespace tolm::gateway::core::repositories
