#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"

#include <array>

#include "gateway/core/services/outbox/claim.h"
#include "base/uuid.h"

namespace tolm::gateway::core::outbox {

SqliteOutboxDispatcher::SqliteOutboxDispatcher(std::shared_ptr<base::sqlite::Database> db,
                                               std::shared_ptr<mediator::InternalMediator> m, std::string source,
                                               std::shared_ptr<mediator::NotifyStrategy> notify,
                                               DispatcherOptions options)
    : db_(std::move(db)), mediator_(std::move(m)), source_(std::move(source)), notify_(std::move(notify)),
      clock_(std::move(options.clock)), log_(std::move(options.log)) {}

SqliteOutboxDispatcher::~SqliteOutboxDispatcher() { Stop(); }

int64_t SqliteOutboxDispatcher::nowMillis() const { return base::Millis(clock_->Now()); }

void SqliteOutboxDispatcher::Start(const base::Context&) {
  {
    std::lock_guard lock(mu_);
    if (started_ || ran_) return;
    started_ = true;
    ran_ = true;
    // Not derived from the caller's context: a start hook's deadline must not end the loop.
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    loop_ = std::thread([this, ctx] { consumeLoop(ctx); });
  }
  log_.Info("sqlite outbox dispatcher: started", {{"source", source_}});
}

void SqliteOutboxDispatcher::Stop() {
  std::thread loop;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    cancel = std::move(cancel_);
    loop = std::move(loop_);
  }
  if (cancel) cancel();
  loop.join();
  if (notify_) (void)notify_->Close();
  log_.Info("sqlite outbox dispatcher: stopped", {{"source", source_}});
}

void SqliteOutboxDispatcher::consumeLoop(const base::Context& ctx) {
  for (;;) {
    auto claimed = drain(ctx);
    if (!claimed) {
      if (ctx.Done()) return;
      log_.Error("sqlite outbox dispatcher: drain error", {{"source", source_}, {"error", claimed.error()}});
    } else if (*claimed >= static_cast<size_t>(kBatchSize)) {
      continue;  // a backlog drains without pauses
    }
    if (!notify_->Wait(ctx, source_)) return;
  }
}

base::Result<size_t> SqliteOutboxDispatcher::drain(const base::Context& ctx) {
  auto rows = claim(ctx);
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) process(ctx, row);
  return rows->size();
}

base::Result<std::vector<outboxRow>> SqliteOutboxDispatcher::claim(const base::Context& ctx) {
  const std::string token = base::Uuid::NewV4().String();
  const int64_t now = nowMillis();
  const std::array<base::sqlite::Value, 5> args{token, now + kLeaseMillis, source_, now, kBatchSize};
  return claimRows(*db_, ctx, kClaimUpdate, args, token);
}

void SqliteOutboxDispatcher::process(const base::Context& ctx, const outboxRow& row) {
  const rawDomainEvent event = rawDomainEventFromRow(row, log_);
  if (base::Status s = mediator_->Dispatch(ctx, event); !s) {
    recordFailure(ctx, row, s.error());
    return;
  }
  if (auto r = db_->Exec(ctx, kMarkProcessed, nowMillis(), row.id); !r) {
    // The row keeps its claim and comes again once the lease has run out.
    log_.Error("sqlite outbox dispatcher: mark processed failed",
               {{"id", row.id}, {"event", row.name}, {"error", r.error()}});
  }
}

void SqliteOutboxDispatcher::recordFailure(const base::Context& ctx, const outboxRow& row, const base::Error& cause) {
  const int64_t attempts = row.attempts + 1;
  if (attempts < kAttemptLimit) {
    log_.Error("sqlite outbox dispatcher: dispatch failed, will retry after lease",
               {{"id", row.id}, {"event", row.name}, {"attempts", attempts}, {"error", cause}});
    // Claim and lease stay: the row waits until the lease has run out.
    if (auto r = db_->Exec(ctx, kRecordRetry, attempts, cause.Text(), row.id); !r) {
      log_.Error("sqlite outbox dispatcher: retry update failed", {{"id", row.id}, {"error", r.error()}});
    }
    return;
  }
  log_.Warn("sqlite outbox dispatcher: dead-lettering event",
            {{"id", row.id}, {"event", row.name}, {"attempts", attempts}, {"error", cause}});
  if (auto r = db_->Exec(ctx, kDeadLetter, attempts, cause.Text(), nowMillis(), row.id); !r) {
    log_.Error("sqlite outbox dispatcher: dead-letter update failed", {{"id", row.id}, {"error", r.error()}});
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
