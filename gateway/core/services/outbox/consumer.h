// What every consumer of an outbox lane shares: the loop that drains and waits, and the fate of a row its handlers
// refused (retried after its lease, or dead-lettered at the fifth failure).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/sqlite/database.h"
#include "gateway/core/services/mediator/notify_strategy.h"
#include "gateway/core/services/outbox/outbox.h"

namespace tolm::gateway::core::outbox {

// One claim and the processing of what it took: the number of rows claimed.
using DrainFunc = std::function<base::Result<size_t>(const base::Context&)>;

// The consume loop on a task of its own: drain; a full batch drains again at once; otherwise wait on the wake-up,
// told first when a drain since the last wait found rows. A drain error is logged under drainError (with "source"
// and "error") unless the loop is ending. Started once: a stopped loop is not started again.
class consumeLoop {
 public:
  consumeLoop(std::string source, std::shared_ptr<mediator::NotifyStrategy> notify, base::log::Logger log,
              std::string_view drainError)
      : source_(std::move(source)), notify_(std::move(notify)), log_(std::move(log)), drainError_(drainError) {}
  ~consumeLoop() { (void)Stop(); }
  consumeLoop(const consumeLoop&) = delete;
  consumeLoop& operator=(const consumeLoop&) = delete;

  // False, and nothing started, when it runs already or has run. The loop's context descends from no caller's.
  bool Start(DrainFunc drain);
  // Ends the loop's context and waits for the loop, then closes the wake-up. False when it was not running.
  bool Stop();

 private:
  void run(const base::Context& ctx, const DrainFunc& drain);

  const std::string source_;
  const std::shared_ptr<mediator::NotifyStrategy> notify_;
  const base::log::Logger log_;
  const std::string drainError_;
  std::mutex mu_;  // guards started_, ran_, cancel_, thread_
  bool started_ = false;
  bool ran_ = false;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// The log lines and the dead-letter statement of one kind of consumer.
struct failureTexts {
  std::string_view retrying;          // error, with id, event, attempts, error
  std::string_view retryUpdateFailed;  // error, with id, error
  std::string_view deadLettering;      // warn, with id, event, attempts, error
  std::string_view deadLetterFailed;   // error, with id, error
  std::string_view deadLetterUpdate;   // arguments: attempts, error text, now, id
};

inline constexpr std::string_view kRecordRetry = "UPDATE shared_outbox SET attempts = ?, last_error = ? WHERE id = ?";

// attempts + 1 below the limit: the attempts and the error are recorded and the row keeps its claim and lease, so
// it comes again once the lease has run out. At the limit: the row is dead-lettered with `now`.
void recordFailure(base::sqlite::DBTX& db, const base::Context& ctx, const outboxRow& row,
                   const base::Error& cause, int64_t now, const base::log::Logger& log, const failureTexts& texts);

}  // namespace tolm::gateway::core::outbox
