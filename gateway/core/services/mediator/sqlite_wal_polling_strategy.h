// The outbox's wake-up: a pause that starts short and doubles while the lane stays quiet, cut short by a nudge and
// made short again by a look that found rows.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "gateway/core/services/mediator/notify_strategy.h"

namespace tolm::gateway::core::mediator {

inline constexpr std::chrono::milliseconds kMinPollInterval{50};
inline constexpr std::chrono::milliseconds kMaxPollInterval{2000};

// Notify and Wait may be called from any task at once. Close changes nothing, so writers may keep nudging a
// strategy whose poller has stopped.
class SqliteWalPollingStrategy final : public NotifyStrategy {
 public:
  SqliteWalPollingStrategy(std::chrono::nanoseconds minInterval, std::chrono::nanoseconds maxInterval);

  base::Status Close() override;
  // Keeps one pending nudge; further ones collapse into it. Never waits; always succeeds.
  base::Status Notify(const base::Context& ctx, std::string_view source) override;
  // Waits the current pause: when it runs out the next one doubles (up to the longest); a nudge ends it at once
  // and the next pause is the shortest again; the context's end returns its error and changes nothing.
  base::Status Wait(const base::Context& ctx, std::string_view source) override;
  // The next pause is the shortest again: only a quiet lane backs off.
  void RowsFound(std::string_view source) override;

  // The length of the next pause.
  std::chrono::nanoseconds Current() const;

 private:
  const std::chrono::nanoseconds minInterval_;
  const std::chrono::nanoseconds maxInterval_;
  mutable std::mutex mu_;  // guards current_
  std::chrono::nanoseconds current_;
  base::Chan<char> nudge_{1};
};

std::shared_ptr<SqliteWalPollingStrategy> NewSqliteWalPollingStrategy(std::chrono::nanoseconds minInterval,
                                                                      std::chrono::nanoseconds maxInterval);

}  // namespace tolm::gateway::core::mediator
