/*
 * Paces a poller with a pause that adapts to how busy the lane is. Wait races a timer against a
 * one-slot channel that Notify fills, and the winner decides the next pause, which RowsFound can
 * also reset from outside.
 */
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"

#include <algorithm>

#include "base/select.h"
#include "base/timer.h"

namespace tolm::gateway::core::mediator {

SqliteWalPollingStrategy::SqliteWalPollingStrategy(std::chrono::nanoseconds minInterval,
                                                   std::chrono::nanoseconds maxInterval)
    : minInterval_(minInterval), maxInterval_(maxInterval), current_(minInterval) {}

base::Status SqliteWalPollingStrategy::Close() { return base::Ok(); }

base::Status SqliteWalPollingStrategy::Notify(const base::Context&, std::string_view) {
  (void)nudge_.TrySend(1);  // a pending nudge already says the same
  return base::Ok();
}

base::Status SqliteWalPollingStrategy::Wait(const base::Context& ctx, std::string_view) {
  std::chrono::nanoseconds d;
  {
    // Copied out so the lock is free during the wait. Held throughout, it would block RowsFound
    // and Current for the whole pause.
    std::lock_guard lock(mu_);
    d = current_;
  }
  base::Timer timer(d);
  base::RecvCase<base::SteadyTime> fired(timer.C());
  base::RecvCase<char> nudged(nudge_);
  auto which = base::Select(ctx, fired, nudged);
  timer.Stop();
  if (!which) return base::Fail(which.error());
  std::lock_guard lock(mu_);
  // Index 0 is the timer, the first case given to Select. From 50 ms the pauses run 100, 200, 400,
  // 800, 1600, then 2000 where doubling would give 3200.
  current_ = *which == 0 ? std::min(current_ * 2, maxInterval_) : minInterval_;
  return base::Ok();
}

void SqliteWalPollingStrategy::RowsFound(std::string_view) {
  std::lock_guard lock(mu_);
  current_ = minInterval_;
}

std::chrono::nanoseconds SqliteWalPollingStrategy::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::shared_ptr<SqliteWalPollingStrategy> NewSqliteWalPollingStrategy(std::chrono::nanoseconds minInterval,
                                                                      std::chrono::nanoseconds maxInterval) {
  return std::make_shared<SqliteWalPollingStrategy>(minInterval, maxInterval);
}

}  // namespace tolm::gateway::core::mediator
