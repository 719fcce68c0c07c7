#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"

#include <array>

#include "base/uuid.h"
#include "gateway/core/services/outbox/claim.h"

namespace tolm::gateway::core::outbox {

SqliteOutboxDispatcher::SqliteOutboxDispatcher(std::shared_ptr<base::sqlite::Database> db,
                                               std::shared_ptr<mediator::InternalMediator> m, std::string source,
                                               std::shared_ptr<mediator::NotifyStrategy> notify,
                                               DispatcherOptions options)
    : db_(std::move(db)), mediator_(std::move(m)), source_(std::move(source)), clock_(std::move(options.clock)),
      log_(std::move(options.log)), ownsLane_(options.ownsLane), probe_(std::move(options.probe)),
      loop_(source_, std::move(notify), log_, "sqlite outbox dispatcher: drain error") {}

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
  auto rows = claim(work);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    process(work, row);
    // What the row wrote would otherwise wait in the log for the next commit that syncs (a send's, a received
    // message's), which then flushes it before it can answer. Synced here, outside SQLite's write lock, after every
    // row, so that such a commit meets only its own pages. A failed sync leaves them to that commit, as before.
    (void)db_->SyncLog();
  }
  return rows->size();
}

base::Result<std::vector<outboxRow>> SqliteOutboxDispatcher::claim(const base::Context& ctx) {
  const std::string token = base::Uuid::NewV4().String();
  const int64_t now = nowMillis();
  const std::array<base::sqlite::Value, 5> args{token, now + kLeaseMillis, source_, now, kBatchSize};
  return claimRows(*db_, ctx, kClaimUpdate, args, source_, token);
}

void SqliteOutboxDispatcher::process(const base::Context& ctx, const outboxRow& row) {
  const rawDomainEvent event = rawDomainEventFromRow(row, log_);
  if (base::Status s = mediator_->Dispatch(ctx, event); !s) {
    recordFailure(*db_, ctx, row, s.error(), nowMillis(), log_,
                  {.retrying = "sqlite outbox dispatcher: dispatch failed, will retry after lease",
                   .retryUpdateFailed = "sqlite outbox dispatcher: retry update failed",
                   .deadLettering = "sqlite outbox dispatcher: dead-lettering event",
                   .deadLetterFailed = "sqlite outbox dispatcher: dead-letter update failed",
                   .deadLetterUpdate = kDeadLetter});
    return;
  }
  if (probe_.handled) probe_.handled(row);
  if (auto r = db_->Exec(ctx, kMarkProcessed, nowMillis(), row.id); !r) {
    // The row keeps its claim and comes again once the lease has run out.
    log_.Error("sqlite outbox dispatcher: mark processed failed",
               {{"id", row.id}, {"event", row.name}, {"error", r.error()}});
  }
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
