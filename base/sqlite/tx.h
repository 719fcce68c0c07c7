// A transaction on one pooled connection, and its passage through a Context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <vector>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/database.h"
#include "base/sqlite/dbtx.h"
#include "base/sqlite/held.h"

namespace base::sqlite {

class Connection;

// Calls are serialised, so tasks sharing a context that carries the transaction may use it at once. After Commit or
// Rollback every call fails with kTxDone. COMMIT that fails (busy, a deferred constraint) is followed by ROLLBACK, so
// the connection never returns to the pool with a transaction open. When the transaction ends under a statement
// (SQLite rolls back on an interrupted write), it counts as done.
class Tx final : public DBTX {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Status Commit();
  Status Rollback();
  // Runs fn after a successful Commit, on the committing thread and outside the transaction's lock, in the order
  // registered; dropped when the transaction rolls back or its commit fails. For state kept beside the database
  // (caches) that must never run ahead of what was committed.
  void AfterCommit(std::function<void()> fn);
  Database& database() const { return *db_; }

  // Savepoints, for one piece of work among others in the transaction that may fail alone: Savepoint marks the
  // point, RollbackToSavepoint undoes what was done since (the AfterCommit functions registered since included)
  // and ReleaseSavepoint keeps it; either ends the innermost savepoint. The transaction stays open either way.
  Status Savepoint();
  Status RollbackToSavepoint();
  Status ReleaseSavepoint();

 protected:
  Result<Rows> DoQuery(const Context& ctx, std::string_view sql, std::span<const Value> args,
                       size_t max_rows) override;
  Result<ExecResult> DoExec(const Context& ctx, std::string_view sql, std::span<const Value> args) override;

 private:
  friend class Database;
  Tx(std::shared_ptr<Database> db, Database::Lease lease, WriteQueue::Turn turn, const std::source_location& begunAt);
  void endLease();  // with mu_ held
  template <class Run>
  auto Guarded(Run run) -> decltype(run(std::declval<Connection&>()));

  std::mutex mu_;  // serialises the calls; guards lease_, after_commit_ and savepoints_
  std::shared_ptr<Database> db_;
  std::optional<Database::Lease> lease_;  // empty once the transaction has ended
  WriteQueue::Turn turn_;                 // at the write lock, given back with the lease
  std::vector<std::function<void()>> after_commit_;
  std::vector<size_t> savepoints_;  // per open savepoint, innermost last: after_commit_'s size when it was made
  HeldTx held_;                     // the beginning thread holds it until the lease ends
};

// ctx with tx stored under its database's key.
Context WithTx(const Context& ctx, std::shared_ptr<Tx> tx);
// The transaction of db that ctx carries, or null.
std::shared_ptr<Tx> TxFromContext(const Context& ctx, const Database& db);

// Runs fn inside a transaction of db. When ctx already carries one of db, fn joins it: it runs with ctx unchanged
// and nothing is begun, committed or rolled back. Otherwise fn runs with ctx carrying a new transaction; an error
// from fn rolls back and is returned unchanged; success commits. A failure to begin or to commit is returned with a
// TxFailure payload (kBegin / kCommit) on the error itself. An exception from fn rolls back and goes on.
Status RunInTx(Database& db, const Context& ctx, const std::function<Status(const Context&)>& fn,
               const std::source_location& where = std::source_location::current());

}  // namespace base::sqlite
