#include "gateway/internal/channel/repositories/message_projection_repository.h"

#include <algorithm>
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
constexpr size_t kMessageColumnCount = 16;

base::Error wrap(std::string_view what, const base::Error& cause) {
  return base::Error::Wrap("sqlite message projection repo: " + std::string(what), cause);
}

std::string insertPrefix() { return "INSERT INTO gateway_messages (" + std::string(gen::kGatewayMessageColumns) + ") VALUES "; }

const std::string& insertIfNewSQL() {
  static const std::string sql = insertPrefix() + detail::placeholderGroups(1, kMessageColumnCount) +
                                 " ON CONFLICT(channel_id, platform_message_id) DO NOTHING RETURNING id";
  return sql;
}

const std::string& saveSQL() {
  static const std::string sql =
      insertPrefix() + detail::placeholderGroups(1, kMessageColumnCount) +
      " ON CONFLICT(id) DO UPDATE SET content = excluded.content, delivered_at = excluded.delivered_at, "
      "seen_at = excluded.seen_at, edited_at = excluded.edited_at, deleted_at = excluded.deleted_at, "
      "observed_at = excluded.observed_at, version = gateway_messages.version + 1";
  return sql;
}

constexpr std::string_view kUpdateDelivered =
    "UPDATE gateway_messages SET delivered_at = MAX(COALESCE(delivered_at, ?2), ?2), version = version + 1 "
    "WHERE id = ?1";
constexpr std::string_view kUpdateSeen =
    "UPDATE gateway_messages SET seen_at = MAX(COALESCE(seen_at, ?2), ?2), version = version + 1 WHERE id = ?1";
constexpr std::string_view kMergeReceipts =
    "UPDATE gateway_messages SET "
    "delivered_at = CASE WHEN ?3 IS NULL THEN delivered_at ELSE MAX(COALESCE(delivered_at, ?3), ?3) END, "
    "seen_at = CASE WHEN ?4 IS NULL THEN seen_at ELSE MAX(COALESCE(seen_at, ?4), ?4) END "
    "WHERE channel_id = ?1 AND platform_message_id = ?2";

int64_t nowMs() { return base::Millis(base::Time::Now()); }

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
  detail::appendMessageValues(args, message, nowMs());
  auto row = store_->For(ctx).QueryRowArgs(ctx, insertIfNewSQL(), args);
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return false;
    return base::Fail(wrap("insert if new", row.error()));
  }
  return true;
}

base::Result<std::vector<projections::Message>> SqliteMessageProjectionRepository::ListByRemote(
    const base::Context& ctx, std::string_view channelID, std::string_view remoteID, const CursorOptions& options) {
  std::string sql = "SELECT " + std::string(gen::kGatewayMessageColumns) +
                    " FROM gateway_messages WHERE channel_id = ? AND remote_id = ?";
  std::vector<Value> args = {std::string(channelID), std::string(remoteID)};
  if (options.Before) {
    sql += " AND occurred_at < ?";
    args.emplace_back(base::Millis(*options.Before));
  }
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

base::Result<std::vector<projections::Message>> SqliteMessageProjectionRepository::RewriteRemoteIDs(
    const base::Context& ctx, std::string_view channelID, const std::map<std::string, std::string>& oldToNew) {
  std::vector<projections::Message> out;
  if (oldToNew.empty()) return out;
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

base::Status SqliteMessageProjectionRepository::Save(const base::Context& ctx, const projections::Message& message) {
  std::vector<Value> args;
  args.reserve(kMessageColumnCount);
  detail::appendMessageValues(args, message, nowMs());
  if (auto r = store_->For(ctx).ExecArgs(ctx, saveSQL(), args); !r) return base::Fail(wrap("save", r.error()));
  return base::Ok();
}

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

InsertedCount SqliteMessageProjectionRepository::UpsertAllIfNew(const base::Context& ctx,
                                                                const std::vector<projections::Message>& messages) {
  if (messages.empty()) return {};
  auto& db = store_->For(ctx);
  const int64_t observed = nowMs();
  int64_t total = 0;
  auto failWith = [&](base::Error err) { return InsertedCount{.Inserted = total, .Err = std::move(err)}; };

  std::vector<Value> args;
  for (size_t start = 0; start < messages.size(); start += kChunkSize) {
    const size_t n = std::min(kChunkSize, messages.size() - start);
    args.clear();
    args.reserve(n * kMessageColumnCount);
    for (size_t i = start; i < start + n; ++i) detail::appendMessageValues(args, messages[i], observed);
    const std::string sql = insertPrefix() + detail::placeholderGroups(n, kMessageColumnCount) +
                            " ON CONFLICT(channel_id, platform_message_id) DO NOTHING RETURNING id";
    auto rows = db.QueryArgs(ctx, sql, args);
    if (!rows) return failWith(wrap("insert chunk if new", rows.error()));
    for (const auto& row : *rows) {
      if (auto id = row.GetText(0); !id) return failWith(wrap("scan returning id", id.error()));
    }
    total += static_cast<int64_t>(rows->size());
  }

  for (const auto& m : messages) {
    if (!m.DeliveredAt && !m.SeenAt) continue;
    auto r = db.Exec(ctx, kMergeReceipts, m.ChannelID, m.PlatformMessageID, base::NullMillis(m.DeliveredAt),
                     base::NullMillis(m.SeenAt));
    if (!r) return failWith(wrap("merge receipts", r.error()));
  }

  log_.Debug("messages inserted", {{"count", total}, {"batch_size", messages.size()}});
  return {.Inserted = total};
}

}  // namespace tolm::gateway::channel::repositories
