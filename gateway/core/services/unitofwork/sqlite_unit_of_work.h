// The unit of work over the store's SQLite handle.
#pragma once

#include <memory>

#include "base/sqlite/database.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"

namespace tolm::gateway::core::unitofwork {

// Holds no state between calls; safe for any number of concurrent callers (outermost calls queue on SQLite's
// write lock at BEGIN IMMEDIATE).
class SqliteUnitOfWork final : public UnitOfWork {
 public:
  // db is shared, not owned; notify may be null (no nudge).
  SqliteUnitOfWork(std::shared_ptr<base::sqlite::Database> db, std::shared_ptr<CommitNotifier> notify);

  // Nested: fn runs with ctx and its result comes back unchanged; nothing is begun, committed or nudged.
  // Outermost: begins ("sqlite unit of work: begin: ..." on failure, fn not called), runs fn with the transaction
  // in its context, rolls back and returns fn's error unchanged, or commits ("sqlite unit of work: commit: ..." on
  // failure; the transaction never stays open) and then nudges the notifier with "" (its result ignored). An
  // exception from fn rolls back and goes on to the caller.
  base::Status Execute(const base::Context& ctx, const Work& fn) override;

 private:
  std::shared_ptr<base::sqlite::Database> db_;
  std::shared_ptr<CommitNotifier> notify_;
};

std::shared_ptr<SqliteUnitOfWork> NewSqliteUnitOfWork(std::shared_ptr<base::sqlite::Database> db,
                                                      std::shared_ptr<CommitNotifier> notify);

}  // namespace tolm::gateway::core::unitofwork
