#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"

#include <array>
#include <optional>

#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "gateway/core/services/outbox/claim.h"

namespace tolm::gateway::core::outbox {

SqliteOutboxDispatcher::SqliteOutboxDispatcher(std::shared_ptr<base::sqlite::Database> db,
                                               std::shared_ptr<mediator::InternalMediator> m, std::string source,
                                               std::shared_ptr<mediator::NotifyStrategy> notify,
                                               DispatcherOptions options)
    : db_(std::move(db)), mediator_(std::move(m)), source_(std::move(source)), clock_(std::move(options.clock)),
      log_(std::move(options.log)), ownsLane_(options.ownsLane), probe_(std::move(options.probe)),
      notify_(notify), loop_(source_, std::move(notify), log_, "sqlite outbox dispatcher: drain error") {}

SqliteOutboxDispatcher::~SqliteOutboxDispatcher() { Stop(); }

int64_t SqliteOutboxDispatcher::nowMillis() const { return base::Millis(clock_->Now()); }

void SqliteOutboxDispatcher::Start(const base::Context&) {
  // The release runs on the loop's task ahead of its first claim, once, however often Start is called.
  const bool started = loop_.Start([this, released = false](const base::Context& ctx) mutable {
    if (!released) {
      releaseClaims(ctx);
      released = true;
    }
    return drain(ctx);
  });
  if (!started) return;
  log_.Info("sqlite outbox dispatcher: started", {{"source", source_}});
}

void SqliteOutboxDispatcher::Stop() {
  if (!loop_.Stop()) return;
  log_.Info("sqlite outbox dispatcher: stopped", {{"source", source_}});
}

void SqliteOutboxDispatcher::releaseClaims(const base::Context& ctx) {
  if (!ownsLane_) return;
  auto released = db_->Exec(ctx, kReleaseClaims, source_);
  if (!released) {
    // The rows then come again as their leases run out, as they would without this step.
    log_.Error("sqlite outbox dispatcher: release claims failed", {{"source", source_}, {"error", released.error()}});
    return;
  }
  if (released->rows_affected > 0) {
    log_.Info("sqlite outbox dispatcher: released claims of an earlier process",
              {{"source", source_}, {"rows", released->rows_affected}});
  }
}

base::Result<size_t> SqliteOutboxDispatcher::drain(const base::Context& ctx) {
  // Everything written here, by the handlers too, can be written again from the outbox row, which its producer
  // committed durably: a power cut that loses the last of it only makes those rows go out again, as a crash
  // before the processed mark does. So these commits do not wait for the disk, and the writers that answer a
  // peer or a caller (and must) find the write lock and the disk free sooner.
  const base::Context work = db_->WithDeferredSync(ctx);
  if (base::Status released = releaseUnsettled(work); !released) return base::Fail(released.error());
  if (ahead_ && work.Done()) {
    // The stop came once the last batch had claimed this one: its rows are left to a later claim untouched, as
    // they would be had the stop come before that claim.
    log_.Info("sqlite outbox dispatcher: stopped with rows in hand, left to a later claim",
              {{"source", source_}, {"rows", static_cast<int64_t>(ahead_->rows.size())}});
    ahead_.reset();
    return size_t{0};
  }
  std::vector<outboxRow> batch;
  if (ahead_) {
    // Claimed by the last batch's transaction, which committed: the batch in hand now.
    token_ = std::move(ahead_->token);
    batch = std::move(ahead_->rows);
    ahead_.reset();
  } else {
    auto claimed = claim(work);
    if (!claimed) return base::Fail(claimed.error());
    batch = std::move(*claimed);
  }
  size_t left = 0;  // rows the stop left claimed
  for (size_t next = 0; next < batch.size();) {
    if (!unsettled_.empty()) {
      // A row before these is not settled: they go back with it, so that none of them overtakes it.
      for (size_t i = next; i < batch.size(); ++i) unsettled_.push_back(batch[i].id);
      break;
    }
    // Once the loop is ending every row still goes to its handlers, with the ended context, on its own.
    if (withRow(batch[next]) && !work.Done()) {
      next = processTogether(work, batch, next, left);
    } else {
      if (processAlone(work, batch[next]) == outcome::kLeft) ++left;
      ++next;
    }
    // What was written would otherwise wait in the log for the next commit that syncs (a send's, a received
    // message's), which then flushes it before it can answer. Synced here, outside SQLite's write lock, so that
    // such a commit meets only its own pages. A failed sync leaves them to that commit, as before.
    (void)db_->SyncLog();
  }
  if (!unsettled_.empty() && !work.Done()) {
    if (base::Status released = releaseUnsettled(work); !released) {
      // Tried again ahead of the next claim, which waits for it.
      log_.Error("sqlite outbox dispatcher: release unsettled claims failed",
                 {{"source", source_},
                  {"rows", static_cast<int64_t>(unsettled_.size())},
                  {"error", released.error()}});
    }
  }
  if (left > 0 && work.Done()) {
    // Expected of a stop: the rows go out again once the next start has released their claims.
    log_.Info("sqlite outbox dispatcher: stopped with rows in hand, left to a later claim",
              {{"source", source_}, {"rows", static_cast<int64_t>(left)}});
  }
  return batch.size();
}

base::Result<std::vector<outboxRow>> SqliteOutboxDispatcher::claim(const base::Context& ctx) {
  const std::string token = base::Uuid::NewV4().String();
  const int64_t now = nowMillis();
  const std::array<base::sqlite::Value, 5> args{token, now + kLeaseMillis, source_, now, kBatchSize};
  auto rows = claimRows(*db_, ctx, kClaimUpdate, args, source_, token);
  if (rows) token_ = token;
  return rows;
}

std::optional<SqliteOutboxDispatcher::claimed> SqliteOutboxDispatcher::claimAhead(const base::Context& ctx,
                                                                                   base::sqlite::Tx& tx) {
  // In a savepoint of its own: a claim that fails takes none of the batch's writes with it.
  if (!tx.Savepoint()) return std::nullopt;
  claimed next{.token = base::Uuid::NewV4().String(), .rows = {}};
  const int64_t now = nowMillis();
  const std::array<base::sqlite::Value, 5> args{next.token, now + kLeaseMillis, source_, now, kBatchSize};
  auto rows = claimRowsIn(tx, ctx, kClaimUpdate, args, source_, next.token);
  if (!rows || !tx.ReleaseSavepoint()) {
    (void)tx.RollbackToSavepoint();
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;
  next.rows = std::move(*rows);
  return next;
}

void SqliteOutboxDispatcher::unsettle(const base::Context& ctx, const outboxRow& row) {
  if (ctx.Done()) return;  // the stop's: the next start hands every claim back
  unsettled_.push_back(row.id);
}

base::Status SqliteOutboxDispatcher::releaseUnsettled(const base::Context& ctx) {
  if (unsettled_.empty()) return base::Ok();
  std::string sql(kReleaseUnsettled);
  std::vector<base::sqlite::Value> args{token_};
  for (const auto& id : unsettled_) {
    sql += args.size() == 1 ? "?" : ", ?";
    args.emplace_back(id);
  }
  sql += ")";
  auto released = db_->ExecArgs(ctx, sql, args);
  if (!released) return base::Fail(base::Error::Wrap("release unsettled claims", released.error()));
  unsettled_.clear();
  return base::Ok();
}

bool SqliteOutboxDispatcher::withRow(const outboxRow& row) const {
  if (probe_.alone && probe_.alone(row.name)) return false;
  return mediator_->CommitsWithRow(row.name);
}

const failureTexts& SqliteOutboxDispatcher::texts() const {
  static const failureTexts kTexts{
      .retrying = "sqlite outbox dispatcher: dispatch failed, will retry after lease",
      .retryUpdateFailed = "sqlite outbox dispatcher: retry update failed",
      .deadLettering = "sqlite outbox dispatcher: dead-lettering event",
      .deadLetterFailed = "sqlite outbox dispatcher: dead-letter update failed",
      .deadLetterUpdate = kDeadLetter};
  return kTexts;
}

SqliteOutboxDispatcher::outcome SqliteOutboxDispatcher::processAlone(const base::Context& ctx, const outboxRow& row) {
  const rawDomainEvent event = rawDomainEventFromRow(row, log_);
  if (base::Status s = mediator_->Dispatch(ctx, event); !s) {
    if (ctx.Done()) return outcome::kLeft;  // the stop's cancellation, not the row's fault
    recordFailure(*db_, ctx, row, s.error(), nowMillis(), log_, texts());
    return outcome::kDone;
  }
  if (probe_.handled) probe_.handled(row);
  if (auto r = db_->Exec(ctx, kMarkProcessed, nowMillis(), row.id); !r) {
    if (ctx.Done()) return outcome::kLeft;
    log_.Error("sqlite outbox dispatcher: mark processed failed",
               {{"id", row.id}, {"event", row.name}, {"error", r.error()}});
    unsettle(ctx, row);
    return outcome::kLeft;
  }
  return outcome::kDone;
}

namespace {

// The lane's newest row when a batch begins: a row with a greater rowid was stored by the batch itself, which holds
// the write lock from its BEGIN on.
constexpr std::string_view kLastOutboxRow = "SELECT coalesce(max(rowid), 0) FROM shared_outbox";
// Arguments: that rowid, lane.
constexpr std::string_view kStoredSince =
    "SELECT EXISTS (SELECT 1 FROM shared_outbox WHERE rowid > ? AND source = ?)";

}  // namespace

size_t SqliteOutboxDispatcher::processTogether(const base::Context& ctx, const std::vector<outboxRow>& rows,
                                               size_t first, size_t& left) {
  size_t end = first;
  while (end < rows.size() && withRow(rows[end])) ++end;
  // The last run of a full batch claims the next batch before it commits: while a backlog drains, a batch then
  // waits for the write lock once, not twice (for its claim and for its run), which is what a lane written by
  // other processes costs, each wait being a race among their writers. That claim commits before its rows'
  // handlers run, as any claim does.
  const bool last = end == rows.size() && rows.size() >= static_cast<size_t>(kBatchSize);
  auto tx = db_->Begin(ctx);
  if (!tx) {
    if (!ctx.Done()) {
      log_.Error("sqlite outbox dispatcher: batch begin failed",
                 {{"source", source_}, {"rows", static_cast<int64_t>(end - first)}, {"error", tx.error()}});
    }
    for (size_t i = first; i < end; ++i) unsettle(ctx, rows[i]);
    left += end - first;
    return end;
  }
  const base::Context txCtx = base::sqlite::WithTx(ctx, *tx);
  // The handlers' own events join the batch, and the unit of work that would nudge for them joins it too.
  std::optional<int64_t> lastRow;
  if (auto r = (*tx)->QueryRow(txCtx, kLastOutboxRow); r) lastRow = r->GetInt64(0).value_or(0);
  size_t leftHere = 0;
  size_t next = first;
  for (; next < end; ++next) {
    if (!unsettled_.empty()) {
      unsettle(ctx, rows[next]);  // goes back with the row before it, which it must not overtake
      ++leftHere;
      continue;
    }
    const outcome o = processInTx(txCtx, **tx, rows[next]);
    if (o == outcome::kNotTaken) break;
    if (o == outcome::kLeft) ++leftHere;
  }
  bool fed = false;
  if (lastRow) {
    auto r = (*tx)->QueryRow(txCtx, kStoredSince, *lastRow, source_);
    fed = r && r->GetInt64(0).value_or(0) != 0;
  }
  // Rows left unsettled go out again before any younger row: nothing is claimed past them.
  std::optional<claimed> ahead;
  if (last && next == end && unsettled_.empty() && !ctx.Done()) ahead = claimAhead(txCtx, **tx);
  if (base::Status c = (*tx)->Commit(); !c) {
    if (!ctx.Done()) {
      log_.Error("sqlite outbox dispatcher: batch commit failed",
                 {{"source", source_}, {"rows", static_cast<int64_t>(next - first)}, {"error", c.error()}});
    }
    leftHere = next - first;  // nothing of the run is stored
    for (size_t i = first; i < next; ++i) unsettle(ctx, rows[i]);
  } else {
    ahead_ = std::move(ahead);
    if (fed && notify_) (void)notify_->Notify(ctx, source_);
  }
  left += leftHere;
  if (next == end) return end;
  if (!unsettled_.empty()) {
    // A row before it goes back to the lane: this one follows it rather than overtake it alone.
    unsettle(ctx, rows[next]);
    ++left;
    return next + 1;
  }
  // The batch has ended, and with it the write lock: the row it could not take is handled alone now, and the rows
  // after it make a batch of their own.
  if (processAlone(ctx, rows[next]) == outcome::kLeft) ++left;
  return next + 1;
}

base::Status SqliteOutboxDispatcher::savepointStep(base::sqlite::Tx& tx, std::string_view step, const outboxRow& row) {
  if (probe_.savepointFault && probe_.savepointFault(step, row)) {
    return base::Fail(base::Error::New("sqlite outbox dispatcher: " + std::string(step) + " refused for the test"));
  }
  return step == "savepoint" ? tx.Savepoint() : tx.ReleaseSavepoint();
}

SqliteOutboxDispatcher::outcome SqliteOutboxDispatcher::processInTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                                    const outboxRow& row) {
  // Undoes this row's writes alone when it fails, keeping those of the rows before it. Without it the row cannot
  // be told apart from the rest (and a transaction that has ended under an earlier row takes no more at all).
  if (base::Status sp = savepointStep(tx, "savepoint", row); !sp) {
    if (!ctx.Done()) {
      log_.Warn("sqlite outbox dispatcher: savepoint failed, batch ended before the row",
                {{"id", row.id}, {"event", row.name}, {"error", sp.error()}});
    }
    return outcome::kNotTaken;
  }
  auto event = std::make_shared<const rawDomainEvent>(rawDomainEventFromRow(row, log_));
  base::Status handled = mediator_->DispatchHandlers(ctx, *event);
  if (handled) {
    if (auto r = tx.Exec(ctx, kMarkProcessed, nowMillis(), row.id); !r) {
      if (!ctx.Done()) {
        log_.Error("sqlite outbox dispatcher: mark processed failed",
                   {{"id", row.id}, {"event", row.name}, {"error", r.error()}});
      }
      (void)tx.RollbackToSavepoint();
      unsettle(ctx, row);
      return outcome::kLeft;
    }
    // Registered inside the savepoint, so that undoing the row undoes its notice too.
    tx.AfterCommit([this, ctx = db_->WithoutTx(ctx), event] { mediator_->RunCallbacks(ctx, *event); });
    if (base::Status rel = savepointStep(tx, "release", row); !rel) {
      // Kept, its writes and mark would commit with the batch while nothing could undo them alone any more: undone
      // here, the row is handled again on its own.
      if (!ctx.Done()) {
        log_.Warn("sqlite outbox dispatcher: savepoint release failed, batch ended before the row",
                  {{"id", row.id}, {"event", row.name}, {"error", rel.error()}});
      }
      (void)tx.RollbackToSavepoint();
      return outcome::kNotTaken;
    }
    return outcome::kDone;
  }
  (void)tx.RollbackToSavepoint();
  if (ctx.Done()) return outcome::kLeft;  // the stop's cancellation, not the row's fault
  recordFailure(tx, ctx, row, handled.error(), nowMillis(), log_, texts());
  return outcome::kDone;
}

std::shared_ptr<SqliteOutboxDispatcher> NewSqliteOutboxDispatcher(std::shared_ptr<base::sqlite::Database> db,
                                                                  std::shared_ptr<mediator::InternalMediator> m,
                                                                  std::string source,
                                                                  std::shared_ptr<mediator::NotifyStrategy> notify,
                                                                  DispatcherOptions options) {
  return std::make_shared<SqliteOutboxDispatcher>(std::move(db), std::move(m), std::move(source), std::move(notify),
                                                  std::move(options));
}

}  // namespace tolm::gateway::core::outbox
