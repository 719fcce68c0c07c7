// Carries the domain events stored in one outbox lane to the internal mediator: claims batches under a lease,
// dispatches each row, marks it processed, retries it after the lease or dead-letters it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/sqlite/database.h"
#include "gateway/core/services/mediator/internal_mediator.h"
#include "gateway/core/services/mediator/notify_strategy.h"
#include "gateway/core/services/outbox/consumer.h"
#include "gateway/core/services/outbox/outbox.h"

namespace tolm::gateway::core::outbox {

// Arguments: token, lease end, lane, now, batch size.
inline constexpr std::string_view kClaimUpdate =
    "UPDATE shared_outbox\n"
    "SET claimed_by = ?, lease_until = ?\n"
    "WHERE id IN (\n"
    "SELECT id FROM shared_outbox\n"
    "WHERE source = ?\n"
    "AND processed_at IS NULL\n"
    "AND dead_at IS NULL\n"
    "AND (lease_until IS NULL OR lease_until < ?)\n"
    "ORDER BY created_at\n"
    "LIMIT ?\n"
    ")";
inline constexpr std::string_view kMarkProcessed =
    "UPDATE shared_outbox SET processed_at = ?, claimed_by = NULL WHERE id = ?";
inline constexpr std::string_view kDeadLetter =
    "UPDATE shared_outbox SET attempts = ?, last_error = ?, dead_at = ?, claimed_by = NULL WHERE id = ?";
// Argument: lane. Hands every unfinished row of the lane back, whatever its lease: rows then go out again in the
// order of their creation.
inline constexpr std::string_view kReleaseClaims =
    "UPDATE shared_outbox SET claimed_by = NULL, lease_until = NULL\n"
    "WHERE source = ?\n"
    "AND processed_at IS NULL\n"
    "AND dead_at IS NULL\n"
    "AND claimed_by IS NOT NULL";

// Arguments: token, then the ids (one placeholder each, appended with the closing parenthesis). Hands back rows of
// one claim that were not settled (a batch that could not begin or commit, a mark that failed) so that the next
// claim takes them again, oldest first, at once: waiting out their leases they would be overtaken by younger rows.
inline constexpr std::string_view kReleaseUnsettled =
    "UPDATE shared_outbox SET claimed_by = NULL, lease_until = NULL\n"
    "WHERE claimed_by = ?\n"
    "AND processed_at IS NULL\n"
    "AND dead_at IS NULL\n"
    "AND id IN (";

// A look at the rows handled on their own. The shipped program has none; the test build holds the process there,
// to kill it inside the window that a replay must tolerate.
struct DispatchProbe {
  // Every row handled on its own whose handlers have all succeeded, just before its processed mark.
  std::function<void(const outboxRow&)> handled;
  // Names whose rows are handled on their own although their handlers could commit with the row: so that the
  // window between the handlers' commits and the mark exists for them too.
  std::function<bool(std::string_view name)> alone;
  // True to make a batch's savepoint step fail for the row as SQLite might refuse it: "savepoint" (the row's
  // savepoint is not made) or "release" (it is made but cannot be released).
  std::function<bool(std::string_view step, const outboxRow&)> savepointFault;
};

struct DispatcherOptions {
  std::shared_ptr<const base::Clock> clock = base::Clock::Real();  // every time written or compared
  base::log::Logger log = base::log::Default();
  // True when no other consumer can serve the lane (this process holds the data directory's lock): whatever is
  // claimed at Start was left by an earlier process, and Start hands it back before the first claim, so that rows
  // are not overtaken by younger ones while the dead process's leases run out.
  bool ownsLane = false;
  DispatchProbe probe = {};
};

// A claimed batch is handled in claim order. Consecutive rows whose handlers all commit with the row
// (mediator::HandlerCommit::kWithRow) are handled in one transaction, each row's writes and its processed mark (or
// its failure's record) together, inside a savepoint that undoes that row alone when it fails; the observers hear
// of each row once the transaction has committed, and the lane's wake-up is nudged then when the batch stored new
// rows in it. A row whose savepoint cannot be made or released ends the batch: what came before it commits, and the
// row is handled on its own once the write lock is free. A row with a handler that keeps its own commit is handled
// on its own, outside any transaction, its mark a statement of its own. So the lane costs one write lock for its
// claim and one for each run of its rows, whatever their number, and request writers cannot starve it; while a
// backlog drains, the last run of a full batch also claims the next one, which then costs no lock of its own.
//
// Start and Stop may be called from any task. One loop per dispatcher; a stopped dispatcher is not started again.
class SqliteOutboxDispatcher {
 public:
  SqliteOutboxDispatcher(std::shared_ptr<base::sqlite::Database> db, std::shared_ptr<mediator::InternalMediator> m,
                         std::string source, std::shared_ptr<mediator::NotifyStrategy> notify,
                         DispatcherOptions options = {});
  ~SqliteOutboxDispatcher();
  SqliteOutboxDispatcher(const SqliteOutboxDispatcher&) = delete;
  SqliteOutboxDispatcher& operator=(const SqliteOutboxDispatcher&) = delete;

  // Starts the loop on a context of its own (the argument is not used); a second call does nothing. With ownsLane,
  // the claims left in the lane are released first.
  void Start(const base::Context& ctx);
  // Ends the loop once the batch in hand has been handed the cancelled context, then closes the wake-up.
  void Stop();

  // One claim (or the batch the last one claimed ahead) and the processing of what it took: the number of rows in
  // hand. The loop's unit, open to tests.
  base::Result<size_t> drain(const base::Context& ctx);

 private:
  // What became of a row: done with (processed, or its failure recorded), or left claimed by the stop (or by a
  // failed transaction) until its lease runs out; or, in a batch, not taken: its savepoint failed, so the batch
  // ends before it and the row is handled on its own.
  enum class outcome { kDone, kLeft, kNotTaken };

  // A claim's token and the rows it took.
  struct claimed {
    std::string token;
    std::vector<outboxRow> rows;
  };

  base::Result<std::vector<outboxRow>> claim(const base::Context& ctx);
  // The next batch claimed inside tx, which the caller commits; nothing when it took no row or failed.
  std::optional<claimed> claimAhead(const base::Context& ctx, base::sqlite::Tx& tx);
  // Marks a row that was left claimed by a failure rather than by the stop: the drain takes no further row of its
  // claim, and no new claim is made before these rows are handed back.
  void unsettle(const base::Context& ctx, const outboxRow& row);
  // Hands back what unsettle marked: "release unsettled claims: ..." when that fails (the rows stay marked).
  base::Status releaseUnsettled(const base::Context& ctx);
  bool withRow(const outboxRow& row) const;
  outcome processAlone(const base::Context& ctx, const outboxRow& row);
  // The rows from `first` on while they commit with the row, in one transaction; gives the index after the last.
  size_t processTogether(const base::Context& ctx, const std::vector<outboxRow>& rows, size_t first, size_t& left);
  outcome processInTx(const base::Context& ctx, base::sqlite::Tx& tx, const outboxRow& row);
  base::Status savepointStep(base::sqlite::Tx& tx, std::string_view step, const outboxRow& row);
  const failureTexts& texts() const;
  void releaseClaims(const base::Context& ctx);
  int64_t nowMillis() const;

  std::shared_ptr<base::sqlite::Database> db_;
  std::shared_ptr<mediator::InternalMediator> mediator_;
  std::string source_;
  std::shared_ptr<const base::Clock> clock_;
  base::log::Logger log_;
  const bool ownsLane_;
  const DispatchProbe probe_;
  const std::shared_ptr<mediator::NotifyStrategy> notify_;  // the lane's wake-up, nudged after a batch that fed it
  // Touched by the loop's task alone: the token of the claim in hand, and the ids of its rows left unsettled.
  std::string token_;
  std::vector<std::string> unsettled_;
  std::optional<claimed> ahead_;  // the next batch, claimed by the last one's transaction
  consumeLoop loop_;
};

std::shared_ptr<SqliteOutboxDispatcher> NewSqliteOutboxDispatcher(std::shared_ptr<base::sqlite::Database> db,
                                                                  std::shared_ptr<mediator::InternalMediator> m,
                                                                  std::string source,
                                                                  std::shared_ptr<mediator::NotifyStrategy> notify,
                                                                  DispatcherOptions options = {});

}  // namespace tolm::gateway::core::outbox
