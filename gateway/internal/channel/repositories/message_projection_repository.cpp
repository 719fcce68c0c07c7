/*
 * Reads and writes gateway_messages rows, some through generated queries and some through SQL text
 * built here, with the detail helpers turning messages into bind values and rows back into
 * messages. Each call takes its handle from store_->For(ctx), so it joins a transaction that the
 * context carries. Uniqueness is left to the database: the insert-if-new statements name a
 * conflict target and use RETURNING to learn what was really stored. The batch path makes two
 * passes, first inserting in chunks and then merging receipts row by row, and both go through
 * runGrouped, which cuts the work into transactions.
 */
#include "gateway/internal/channel/repositories/message_projection_repository.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>

#include "base/sqlite/errors.h"
#include "gateway/internal/channel/repositories/message_rows.h"
#include "gateway/internal/channel/repositories/multi_row.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"

namespace tolm::gateway::channel::repositories {

namespace {

namespace gen = shared::sqlite::gen;
using base::sqlite::Value;

constexpr int kDefaultPage = 50;
// Must match both the number of names in gen::kGatewayMessageColumns and the number of values
// appendMessageValues adds per message, because the placeholders are counted from it. The
// from_history column is not among them.
constexpr size_t kMessageColumnCount = 16;
constexpr size_t kChunkSizeForText = SqliteMessageProjectionRepository::kChunkSize;

// The text of wrap("save", e) starts with "sqlite message projection repo: save: ", a prefix the
// tests check.
base::Error wrap(std::string_view what, const base::Error& cause) {
  return base::Error::Wrap("sqlite message projection repo: " + std::string(what), cause);
}

// Leaves from_history out, so rows written this way get the column's default and not the 1 that
// the history insert writes.
std::string insertPrefix() { return "INSERT INTO gateway_messages (" + std::string(gen::kGatewayMessageColumns) + ") VALUES "; }

// DO NOTHING returns no row when the pair exists, which is how InsertIfNew tells a skipped insert
// from a stored one. The conflict target covers only the pair, so a clash on the id alone is still
// an error.
const std::string& insertIfNewSQL() {
  static const std::string sql = insertPrefix() + detail::placeholderGroups(1, kMessageColumnCount) +
                                 " ON CONFLICT(channel_id, platform_message_id) DO NOTHING RETURNING id";
  return sql;
}

// History batches insert their rows marked as such.
std::string buildInsertChunkSQL(size_t n) {
  // The extra "1" fills from_history as a literal, so each message still binds 16 values. A full
  // chunk binds 500 * 16 = 8000, and a larger kChunkSize has to stay within SQLite's limit on
  // bound parameters.
  return "INSERT INTO gateway_messages (" + std::string(gen::kGatewayMessageColumns) + ", from_history) VALUES " +
         detail::placeholderGroups(n, kMessageColumnCount, "1") +
         " ON CONFLICT(channel_id, platform_message_id) DO NOTHING RETURNING id";
}

// The chunk statement for n messages; the full chunk's text is built once.
std::string insertChunkSQL(size_t n) {
  static const std::string full = buildInsertChunkSQL(kChunkSizeForText);
  return n == kChunkSizeForText ? full : buildInsertChunkSQL(n);
}

// On a known id only the listed columns change; the chat, sender, message type and time of
// occurrence stay as first stored. The new version is the stored one plus one, whatever version
// the message carries. A different id with an existing channel and platform id pair is not
// absorbed and fails on the unique index.
const std::string& saveSQL() {
  static const std::string sql =
      insertPrefix() + detail::placeholderGroups(1, kMessageColumnCount) +
      " ON CONFLICT(id) DO UPDATE SET content = excluded.content, delivered_at = excluded.delivered_at, "
      "seen_at = excluded.seen_at, edited_at = excluded.edited_at, deleted_at = excluded.deleted_at, "
      "observed_at = excluded.observed_at, version = gateway_messages.version + 1";
  return sql;
}

// SQLite's two-argument MAX is NULL if either side is, so COALESCE lets a first receipt through.
// With 2000 stored, an incoming 1500 leaves 2000, but the version still goes up.
constexpr std::string_view kUpdateDelivered =
    "UPDATE gateway_messages SET delivered_at = MAX(COALESCE(delivered_at, ?2), ?2), version = version + 1 "
    "WHERE id = ?1";
constexpr std::string_view kUpdateSeen =
    "UPDATE gateway_messages SET seen_at = MAX(COALESCE(seen_at, ?2), ?2), version = version + 1 WHERE id = ?1";
// Matches by the pair and not by id, because the stored row may have an id other than the batch
// message's. A NULL parameter must take the CASE branch, or MAX would yield NULL and wipe the
// stored time. Unlike the single updates, this leaves version alone.
constexpr std::string_view kMergeReceipts =
    "UPDATE gateway_messages SET "
    "delivered_at = CASE WHEN ?3 IS NULL THEN delivered_at ELSE MAX(COALESCE(delivered_at, ?3), ?3) END, "
    "seen_at = CASE WHEN ?4 IS NULL THEN seen_at ELSE MAX(COALESCE(seen_at, ?4), ?4) END "
    "WHERE channel_id = ?1 AND platform_message_id = ?2";

const std::string& findHistoryRowSQL() {
  static const std::string sql = "SELECT " + std::string(gen::kGatewayMessageColumns) +
                                 " FROM gateway_messages WHERE channel_id = ?1 AND platform_message_id = ?2 AND "
                                 "from_history = 1";
  return sql;
}

// The from_history = 1 guard lets a row be adopted once; a repeat matches nothing. Content,
// receipts and times stay those of the history row.
constexpr std::string_view kAdoptHistoryRow =
    "UPDATE gateway_messages SET id = ?2, remote_id = ?3, sender_remote_id = ?4, from_history = 0, "
    "version = version + 1 WHERE id = ?1 AND from_history = 1";

int64_t nowMs() { return base::Millis(base::Time::Now()); }

// Turns "no rows" into a successful empty optional, so callers see an error only when the query
// itself failed.
base::Result<std::optional<projections::Message>> found(base::Result<gen::GatewayMessage> row,
                                                        std::string_view what) {
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return std::optional<projections::Message>();
    return base::Fail(wrap(what, row.error()));
  }
  return std::optional<projections::Message>(detail::messageFromRow(*row));
}

}  // namespace

SqliteMessageProjectionRepository::SqliteMessageProjectionRepository(std::shared_ptr<shared::sqlite::Handles> store,
                                                                     base::log::Logger logger)
    : store_(std::move(store)), log_(std::move(logger)) {}

base::Result<std::optional<projections::Message>> SqliteMessageProjectionRepository::Find(
    const base::Context& ctx, std::string_view messageID) {
  return found(gen::New(store_->For(ctx)).GetGatewayMessage(ctx, messageID), "find");
}

base::Result<std::optional<projections::Message>> SqliteMessageProjectionRepository::FindByPlatformID(
    const base::Context& ctx, std::string_view channelID, std::string_view platformMessageID) {
  return found(gen::New(store_->For(ctx))
                   .GetGatewayMessageByPlatformID(ctx, {.ChannelID = std::string(channelID),
                                                        .PlatformMessageID = std::string(platformMessageID)}),
               "find by platform id");
}

base::Result<std::vector<std::string>> SqliteMessageProjectionRepository::FindDistinctLIDRemoteIDs(
    const base::Context& ctx, std::string_view channelID) {
  auto ids = gen::New(store_->For(ctx)).ListLIDRemoteIDs(ctx, channelID);
  if (!ids) return base::Fail(wrap("find distinct LID remote ids", ids.error()));
  return std::move(*ids);
}

base::Result<bool> SqliteMessageProjectionRepository::InsertIfNew(const base::Context& ctx,
                                                                  const projections::Message& message) {
  std::vector<Value> args;
  args.reserve(kMessageColumnCount);
  // The current time is stored as observed_at; the message's own ObservedAt is not used.
  detail::appendMessageValues(args, message, nowMs());
  auto row = store_->For(ctx).QueryRowArgs(ctx, insertIfNewSQL(), args);
  if (!row) {
    // No returned row means that the conflict clause skipped the insert, so this is the duplicate
    // case and not a failure.
    if (row.error().Is(base::sqlite::kNoRows)) return false;
    return base::Fail(wrap("insert if new", row.error()));
  }
  return true;
}

base::Result<std::optional<projections::Message>> SqliteMessageProjectionRepository::FindHistoryRow(
    const base::Context& ctx, std::string_view channelID, std::string_view platformMessageID) {
  auto row = store_->For(ctx).QueryRow(ctx, findHistoryRowSQL(), std::string(channelID), std::string(platformMessageID));
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return std::optional<projections::Message>();
    return base::Fail(wrap("find history row", row.error()));
  }
  auto m = gen::ScanGatewayMessage(*row);
  if (!m) return base::Fail(wrap("scan history row", m.error()));
  return std::optional<projections::Message>(detail::messageFromRow(*m));
}

// The arguments bind in the order ?1 to ?4, old id before new. An id that matches no history row
// changes nothing and still gives Ok.
base::Status SqliteMessageProjectionRepository::AdoptHistoryRow(const base::Context& ctx, std::string_view historyID,
                                                                std::string_view liveID, std::string_view remoteID,
                                                                std::string_view senderRemoteID) {
  auto r = store_->For(ctx).Exec(ctx, kAdoptHistoryRow, std::string(historyID), std::string(liveID),
                                 std::string(remoteID), std::string(senderRemoteID));
  if (!r) return base::Fail(wrap("adopt history row", r.error()));
  return base::Ok();
}

base::Result<std::vector<projections::Message>> SqliteMessageProjectionRepository::ListByRemote(
    const base::Context& ctx, std::string_view channelID, std::string_view remoteID, const CursorOptions& options) {
  // The placeholders are unnumbered, so args must grow in the same order as the text: channel,
  // chat, optional cursor, limit.
  std::string sql = "SELECT " + std::string(gen::kGatewayMessageColumns) +
                    " FROM gateway_messages WHERE channel_id = ? AND remote_id = ?";
  std::vector<Value> args = {std::string(channelID), std::string(remoteID)};
  if (options.Before) {
    sql += " AND occurred_at < ?";
    args.emplace_back(base::Millis(*options.Before));
  }
  // Messages with the same occurred_at are ordered by observed_at, the latest write first.
  sql += " ORDER BY occurred_at DESC, observed_at DESC LIMIT ?";
  args.emplace_back(int64_t{options.Limit > 0 ? options.Limit : kDefaultPage});
  auto rows = store_->For(ctx).QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(wrap("list by remote", rows.error()));
  std::vector<projections::Message> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto m = gen::ScanGatewayMessage(row);
    if (!m) return base::Fail(m.error());
    out.push_back(detail::messageFromRow(*m));
  }
  return out;
}

// Runs one UPDATE per pair, in key order. If a later pair fails, only the error comes back, and
// the earlier updates are undone only when the caller's transaction rolls back.
base::Result<std::vector<projections::Message>> SqliteMessageProjectionRepository::RewriteRemoteIDs(
    const base::Context& ctx, std::string_view channelID, const std::map<std::string, std::string>& oldToNew) {
  std::vector<projections::Message> out;
  if (oldToNew.empty()) return out;
  // RETURNING yields the values after the update, so no second read is needed. The version is not
  // advanced.
  static const std::string sql = "UPDATE gateway_messages SET remote_id = ?1 WHERE channel_id = ?2 AND remote_id = ?3 "
                                 "RETURNING " + std::string(gen::kGatewayMessageColumns);
  auto& db = store_->For(ctx);
  for (const auto& [from, to] : oldToNew) {
    auto rows = db.Query(ctx, sql, to, std::string(channelID), from);
    if (!rows) return base::Fail(wrap("rewrite remote ids", rows.error()));
    for (const auto& row : *rows) {
      auto m = gen::ScanGatewayMessage(row);
      if (!m) return base::Fail(wrap("scan rewritten", m.error()));
      out.push_back(detail::messageFromRow(*m));
    }
  }
  return out;
}

// Stamps observed_at with the current time on an overwrite as well as on an insert.
base::Status SqliteMessageProjectionRepository::Save(const base::Context& ctx, const projections::Message& message) {
  std::vector<Value> args;
  args.reserve(kMessageColumnCount);
  detail::appendMessageValues(args, message, nowMs());
  if (auto r = store_->For(ctx).ExecArgs(ctx, saveSQL(), args); !r) return base::Fail(wrap("save", r.error()));
  return base::Ok();
}

// An unknown id updates no row and still returns Ok.
base::Status SqliteMessageProjectionRepository::UpdateDelivered(const base::Context& ctx, std::string_view messageID,
                                                                base::Time at) {
  auto r = store_->For(ctx).Exec(ctx, kUpdateDelivered, std::string(messageID), base::Millis(at));
  if (!r) return base::Fail(wrap("update delivered", r.error()));
  return base::Ok();
}

base::Status SqliteMessageProjectionRepository::UpdateSeen(const base::Context& ctx, std::string_view messageID,
                                                           base::Time at) {
  auto r = store_->For(ctx).Exec(ctx, kUpdateSeen, std::string(messageID), base::Millis(at));
  if (!r) return base::Fail(wrap("update seen", r.error()));
  return base::Ok();
}

namespace {

// Steps that run in one transaction of their own when the caller holds none, so that a history batch does not pay
// one commit per statement. A group also ends once it has held the write lock for kGroupHold, well inside the
// busy time-out that other writers (the outbox, the daemon) wait under.
constexpr size_t kChunksPerGroup = 20;
// A merge touches one row while a chunk inserts up to 500, so 20 chunks can mean 10,000 rows
// against 2000 here.
constexpr size_t kMergesPerGroup = 2000;
constexpr auto kGroupHold = std::chrono::milliseconds(500);

// Runs step(db, ctx, i) for i in [0, n), in groups as above (inside the caller's transaction they simply join it).
// A failing step ends the run: the steps before it stay (their group commits), the error is returned, and
// `committed` has been called for every step that is stored or, in the caller's transaction, done.
// An error that the transaction itself reports (begin, commit) is returned as it is.
struct GroupedRun {
  // Steps wrap their own errors, so callers pass stepErr on as it is, while txErr still needs a
  // wrap.
  std::optional<base::Error> stepErr;
  std::optional<base::Error> txErr;
};

// `next` lives outside the transaction body, so each group resumes where the last one stopped.
// With n = 45 and perGroup = 20 the groups are 0-19, 20-39 and 40-44, or more and shorter ones if
// the time limit cuts in.
template <class Step, class Committed>
GroupedRun runGrouped(shared::sqlite::Handles& store, const base::Context& ctx, size_t n, size_t perGroup,
                      Step step, Committed committed) {
  GroupedRun out;
  size_t next = 0;
  while (next < n && !out.stepErr) {
    const size_t first = next;
    auto st = store.InTx(ctx, [&](const base::Context& txCtx) -> base::Status {
      // The handle must come from txCtx; one taken from ctx could run the steps outside the
      // transaction just opened.
      auto& db = store.For(txCtx);
      const auto started = std::chrono::steady_clock::now();
      while (next < n && next - first < perGroup) {
        if (auto s = step(db, txCtx, next); !s) {
          // `next` is not advanced for the failing step, so the loop over first to next below
          // leaves it out.
          out.stepErr = s.error();
          return base::Ok();  // commit what completed before it
        }
        ++next;
        // Checked after a step and not before, so every group makes progress even if one step
        // alone outlasts the limit.
        if (std::chrono::steady_clock::now() - started >= kGroupHold) break;
      }
      return base::Ok();
    });
    // `next` has already moved past steps that were not committed, so this return has to come
    // before they are reported.
    if (!st) {
      out.txErr = st.error();
      return out;
    }
    for (size_t i = first; i < next; ++i) committed(i);
  }
  return out;
}

}  // namespace

InsertedCount SqliteMessageProjectionRepository::UpsertAllIfNew(const base::Context& ctx,
                                                                const std::vector<projections::Message>& messages) {
  if (messages.empty()) return {};
  // One observation time is shared by the whole batch, so its rows tie on observed_at.
  const int64_t observed = nowMs();
  int64_t total = 0;
  auto failWith = [&](base::Error err) { return InsertedCount{.Inserted = total, .Err = std::move(err)}; };

  // Rounds up: 1202 messages give (1202 + 499) / 500 = 3 chunks, the last starting at 1000 with
  // 202 messages.
  const size_t chunks = (messages.size() + kChunkSize - 1) / kChunkSize;
  // Holds each chunk's count until its group is through. Adding to total inside insertChunk would
  // count rows whose commit then fails.
  std::vector<int64_t> inserted(chunks, 0);
  std::vector<Value> args;
  auto insertChunk = [&](base::sqlite::DBTX& db, const base::Context& c, size_t chunk) -> base::Status {
    const size_t start = chunk * kChunkSize;
    const size_t n = std::min(kChunkSize, messages.size() - start);
    args.clear();
    args.reserve(n * kMessageColumnCount);
    for (size_t i = start; i < start + n; ++i) detail::appendMessageValues(args, messages[i], observed);
    auto rows = db.QueryArgs(c, insertChunkSQL(n), args);
    if (!rows) return base::Fail(wrap("insert chunk if new", rows.error()));
    for (const auto& row : *rows) {
      if (auto id = row.GetText(0); !id) return base::Fail(wrap("scan returning id", id.error()));
    }
    // RETURNING gives one row per stored message, so duplicates, also those within the same batch,
    // are not counted.
    inserted[chunk] = static_cast<int64_t>(rows->size());
    return base::Ok();
  };
  auto run = runGrouped(*store_, ctx, chunks, kChunksPerGroup, insertChunk, [&](size_t chunk) { total += inserted[chunk]; });
  if (run.stepErr) return failWith(*run.stepErr);
  if (run.txErr) return failWith(wrap("insert chunk if new", *run.txErr));

  // Holds pointers into `messages`, which outlives both passes. Rows just inserted are merged too,
  // which changes nothing for them, while a second copy in the batch can still add a later
  // receipt.
  std::vector<const projections::Message*> withReceipts;
  for (const auto& m : messages) {
    if (m.DeliveredAt || m.SeenAt) withReceipts.push_back(&m);
  }
  auto merge = [&](base::sqlite::DBTX& db, const base::Context& c, size_t i) -> base::Status {
    const auto& m = *withReceipts[i];
    auto r = db.Exec(c, kMergeReceipts, m.ChannelID, m.PlatformMessageID, base::NullMillis(m.DeliveredAt),
                     base::NullMillis(m.SeenAt));
    if (!r) return base::Fail(wrap("merge receipts", r.error()));
    return base::Ok();
  };
  run = runGrouped(*store_, ctx, withReceipts.size(), kMergesPerGroup, merge, [](size_t) {});
  if (run.stepErr) return failWith(*run.stepErr);
  if (run.txErr) return failWith(wrap("merge receipts", *run.txErr));

  // Reached only when both passes succeed; batch_size includes the duplicates that count leaves
  // out.
  log_.Debug("messages inserted", {{"count", total}, {"batch_size", messages.size()}});
  return {.Inserted = total};
}

}  // namespace tolm::gateway::channel::repositories
