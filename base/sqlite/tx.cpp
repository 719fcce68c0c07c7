/*
 * Runs statements and savepoints on one leased connection, ends the transaction, and hands it on
 * through a Context. mu_ serialises the calls, and lease_ tells whether the transaction is open:
 * each way of ending it goes through endLease, after which statements get kTxDone. RunInTx ties
 * this together: begin, run the function with the new context, then commit or roll back.
 */
#include "base/sqlite/tx.h"

#include <algorithm>
#include <string>

#include "base/sqlite/connection.h"

namespace base::sqlite {

Tx::Tx(std::shared_ptr<Database> db, Database::Lease lease, WriteQueue::Turn turn,
       const std::source_location& begunAt)
    : db_(std::move(db)), lease_(std::move(lease)), turn_(std::move(turn)), held_(begunAt) {}

void Tx::endLease() {
  lease_.reset();  // rolls back what is still open: the write lock is free before the next turn begins
  turn_.Release();
  held_.End();
}

Tx::~Tx() { (void)Rollback(); }

// The statement that ended the transaction still returns its own result; kTxDone starts with the
// next call.
template <class Run>
auto Tx::Guarded(Run run) -> decltype(run(std::declval<Connection&>())) {
  std::lock_guard lock(mu_);
  if (!lease_) return Fail(kTxDone);
  auto result = run(**lease_);
  // SQLite rolls the whole transaction back on some failures (an interrupted write, a full disk). Later statements
  // would then commit one by one, outside any transaction: stop them instead.
  if (!(*lease_)->InTransaction()) endLease();
  return result;
}

Result<Rows> Tx::DoQuery(const Context& ctx, std::string_view sql, std::span<const Value> args, size_t max_rows) {
  return Guarded([&](Connection& conn) { return conn.Query(ctx, sql, args, max_rows); });
}

Result<ExecResult> Tx::DoExec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  return Guarded([&](Connection& conn) { return conn.Exec(ctx, sql, args); });
}

Status Tx::Commit() {
  // Declared outside the block so that the functions run without mu_ and may call this Tx without
  // deadlock.
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    if (!lease_) return Fail(kTxDone);
    Status committed = (*lease_)->Exec("COMMIT");
    if (!committed && (*lease_)->InTransaction()) (void)(*lease_)->Exec("ROLLBACK");
    endLease();  // the pool closes the connection if the rollback failed too
    savepoints_.clear();
    if (!committed) {
      after_commit_.clear();
      return committed;
    }
    after.swap(after_commit_);
  }
  for (auto& fn : after) fn();
  return Ok();
}

void Tx::AfterCommit(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  after_commit_.push_back(std::move(fn));
}

namespace {
std::string SavepointName(size_t depth) { return "tolm_savepoint_" + std::to_string(depth); }
}  // namespace

Status Tx::Savepoint() {
  std::lock_guard lock(mu_);
  if (!lease_) return Fail(kTxDone);
  if (auto st = (*lease_)->Exec("SAVEPOINT " + SavepointName(savepoints_.size())); !st) return st;
  savepoints_.push_back(after_commit_.size());
  return Ok();
}

Status Tx::RollbackToSavepoint() {
  std::lock_guard lock(mu_);
  if (!lease_) return Fail(kTxDone);
  if (savepoints_.empty()) return Fail(Error::New("sqlite: no savepoint to roll back to"));
  const std::string name = SavepointName(savepoints_.size() - 1);
  Status st = (*lease_)->Exec("ROLLBACK TO " + name);
  // ROLLBACK TO undoes the work but leaves the savepoint in place; RELEASE removes it, in step
  // with the pop below.
  if (st) st = (*lease_)->Exec("RELEASE " + name);
  // With a mark of 1 and 3 functions registered, the last 2 go. The min keeps resize from growing
  // the list with empty functions, which would throw when Commit called them.
  after_commit_.resize(std::min(after_commit_.size(), savepoints_.back()));
  savepoints_.pop_back();
  if (!st || !(*lease_)->InTransaction()) {
    // What the savepoint held cannot be told apart from the rest any more: nothing of it may commit.
    if ((*lease_)->InTransaction()) (void)(*lease_)->Exec("ROLLBACK");
    endLease();
    after_commit_.clear();
    savepoints_.clear();
  }
  return st;
}

Status Tx::ReleaseSavepoint() {
  std::lock_guard lock(mu_);
  if (!lease_) return Fail(kTxDone);
  if (savepoints_.empty()) return Fail(Error::New("sqlite: no savepoint to release"));
  Status st = (*lease_)->Exec("RELEASE " + SavepointName(savepoints_.size() - 1));
  // Functions registered since stay, now under the enclosing savepoint: with marks 1 and 2, ending
  // the inner one leaves 1, and rolling back to that drops them too.
  if (st) savepoints_.pop_back();
  return st;
}

Status Tx::Rollback() {
  std::lock_guard lock(mu_);
  // Cleared before the lease test, so functions left behind when SQLite ended the transaction are
  // dropped too.
  after_commit_.clear();
  savepoints_.clear();
  if (!lease_) return Fail(kTxDone);
  Status rolled_back = Ok();
  if ((*lease_)->InTransaction()) rolled_back = (*lease_)->Exec("ROLLBACK");
  endLease();
  return rolled_back;
}

Context WithTx(const Context& ctx, std::shared_ptr<Tx> tx) {
  // Taken before tx is moved from; the Tx keeps its database alive.
  const Database& db = tx->database();
  return ctx.WithValue(db.tx_key_, std::move(tx));
}

std::shared_ptr<Tx> TxFromContext(const Context& ctx, const Database& db) {
  const auto* tx = ctx.Value(db.tx_key_);
  return tx != nullptr ? *tx : nullptr;
}

Status RunInTx(Database& db, const Context& ctx, const std::function<Status(const Context&)>& fn,
               const std::source_location& where) {
  // An error from a joined fn undoes nothing by itself: if the outer fn swallows it and succeeds,
  // the inner writes are committed.
  if (TxFromContext(ctx, db)) return fn(ctx);
  auto tx = db.Begin(ctx, where);
  if (!tx) return Fail(Error::With(TxFailure{TxPhase::kBegin}, tx.error().Text(), tx.error()));
  Status result;
  try {
    // The context shares ownership of the Tx, so a copy kept by fn could put off its destructor;
    // both failure paths therefore call Rollback themselves.
    result = fn(WithTx(ctx, *tx));
  } catch (...) {
    (void)(*tx)->Rollback();
    throw;
  }
  if (!result) {
    (void)(*tx)->Rollback();
    return result;
  }
  if (auto committed = (*tx)->Commit(); !committed) {
    return Fail(Error::With(TxFailure{TxPhase::kCommit}, committed.error().Text(), committed.error()));
  }
  return Ok();
}

}  // namespace base::sqlite
