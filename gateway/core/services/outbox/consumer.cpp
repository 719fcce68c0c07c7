#include "gateway/core/services/outbox/consumer.h"

namespace tolm::gateway::core::outbox {

bool consumeLoop::Start(DrainFunc drain) {
  std::lock_guard lock(mu_);
  if (started_ || ran_) return false;
  started_ = true;
  ran_ = true;
  // Not derived from the caller's context: a start hook's deadline must not end the loop.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel_ = cancel;
  thread_ = std::thread([this, ctx, drain = std::move(drain)] { run(ctx, drain); });
  return true;
}

bool consumeLoop::Stop() {
  std::thread thread;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!started_) return false;
    started_ = false;
    cancel = std::move(cancel_);
    thread = std::move(thread_);
  }
  cancel();
  thread.join();
  if (notify_) (void)notify_->Close();
  return true;
}

void consumeLoop::run(const base::Context& ctx, const DrainFunc& drain) {
  bool found = false;  // a drain since the last wait took rows, the full batches of a backlog too
  for (;;) {
    auto claimed = drain(ctx);
    if (!claimed) {
      if (ctx.Done()) return;
      log_.Error(drainError_, {{"source", source_}, {"error", claimed.error()}});
    } else {
      if (*claimed > 0) found = true;
      if (*claimed >= static_cast<size_t>(kBatchSize)) continue;  // a backlog drains without pauses
    }
    if (found && notify_) {
      // Rows written where nothing nudges (received messages, another process) would otherwise wait out a pause
      // that has grown to its longest while the lane was quiet, and pile up for as long, however busy it is now.
      notify_->RowsFound(source_);
    }
    found = false;
    if (!notify_) {
      ctx.Wait();  // nothing to wake the loop: only its end remains
      return;
    }
    if (!notify_->Wait(ctx, source_)) return;
  }
}

void recordFailure(base::sqlite::DBTX& db, const base::Context& ctx, const outboxRow& row,
                   const base::Error& cause, int64_t now, const base::log::Logger& log, const failureTexts& texts) {
  const int64_t attempts = row.attempts + 1;
  if (attempts < kAttemptLimit) {
    log.Error(texts.retrying, {{"id", row.id}, {"event", row.name}, {"attempts", attempts}, {"error", cause}});
    if (auto r = db.Exec(ctx, kRecordRetry, attempts, cause.Text(), row.id); !r) {
      log.Error(texts.retryUpdateFailed, {{"id", row.id}, {"error", r.error()}});
    }
    return;
  }
  log.Warn(texts.deadLettering, {{"id", row.id}, {"event", row.name}, {"attempts", attempts}, {"error", cause}});
  if (auto r = db.Exec(ctx, texts.deadLetterUpdate, attempts, cause.Text(), now, row.id); !r) {
    log.Error(texts.deadLetterFailed, {{"id", row.id}, {"error", r.error()}});
  }
}

}  // namespace tolm::gateway::core::outbox
