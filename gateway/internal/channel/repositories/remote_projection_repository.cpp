#include "gateway/internal/channel/repositories/remote_projection_repository.h"

#include <algorithm>
#include <utility>

#include "base/sqlite/errors.h"
#include "base/sqlite/tx.h"
#include "gateway/internal/channel/repositories/multi_row.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"

namespace tolm::gateway::channel::repositories {

namespace {

namespace gen = shared::sqlite::gen;
using base::sqlite::ToValue;
using base::sqlite::Value;

constexpr int kDefaultPage = 50;
constexpr size_t kRemoteWidth = 18;
constexpr size_t kSnapshotWidth = 8;
constexpr size_t kMembershipWidth = 5;

base::Error wrap(std::string_view what, const base::Error& cause) {
  return base::Error::Wrap("sqlite remote projection repo: " + std::string(what), cause);
}

base::Status wrapped(base::Status s, std::string_view what) {
  if (!s) return base::Fail(wrap(what, s.error()));
  return base::Ok();
}

int64_t nowMs() { return base::Millis(base::Time::Now()); }

// Whole-row upsert: everything but the key and created_at takes the new value; version moves on from the stored.
constexpr std::string_view kRemoteConflict =
    " ON CONFLICT(channel_id, remote_id) DO UPDATE SET type = excluded.type, platform = excluded.platform, "
    "name = excluded.name, avatar_url = excluded.avatar_url, is_blocked = excluded.is_blocked, "
    "pinned_at = excluded.pinned_at, archived = excluded.archived, mute_expiration = excluded.mute_expiration, "
    "marked_as_unread = excluded.marked_as_unread, unread_message_count = excluded.unread_message_count, "
    "last_message_at = excluded.last_message_at, last_message_id = excluded.last_message_id, "
    "deleted_at = excluded.deleted_at, updated_at = excluded.updated_at, version = gateway_remotes.version + 1";

std::string upsertRemotesSQL(size_t rows) {
  return "INSERT INTO gateway_remotes (" + std::string(gen::kGatewayRemoteColumns) + ") VALUES " +
         detail::placeholderGroups(rows, kRemoteWidth) + std::string(kRemoteConflict);
}

std::string upsertSnapshotSQL(size_t rows) {
  std::string group = "(?, ?, ?, ?, ?, ?, ?, ?, 1)";
  std::string values;
  for (size_t i = 0; i < rows; ++i) values += (i == 0 ? "" : ", ") + group;
  return "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, name, avatar_url, created_at, "
         "updated_at, version) VALUES " + values +
         " ON CONFLICT(channel_id, remote_id) DO UPDATE SET name = excluded.name, avatar_url = excluded.avatar_url, "
         "updated_at = excluded.updated_at, version = gateway_remotes.version + 1";
}

std::string insertMembershipsSQL(size_t rows, std::string_view onConflict) {
  return "INSERT INTO gateway_remote_memberships (channel_id, group_id, member_id, is_admin, joined_at) VALUES " +
         detail::placeholderGroups(rows, kMembershipWidth) +
         " ON CONFLICT(channel_id, group_id, member_id) DO UPDATE SET " + std::string(onConflict);
}

// The preview moves only to a strictly later message; the counter moves by countDelta either way.
constexpr std::string_view kApplyPreview =
    "UPDATE gateway_remotes SET "
    "last_message_id = CASE WHEN last_message_at IS NULL OR last_message_at < ?4 THEN ?3 ELSE last_message_id END, "
    "last_message_at = CASE WHEN last_message_at IS NULL OR last_message_at < ?4 THEN ?4 ELSE last_message_at END, "
    "unread_message_count = unread_message_count + ?5, updated_at = ?6 "
    "WHERE channel_id = ?1 AND remote_id = ?2";

// Both preview columns come from one message: the newest by occurred_at, the larger id on a tie.
constexpr std::string_view kBackfillPreview =
    "UPDATE gateway_remotes AS r SET "
    "last_message_at = (SELECT m.occurred_at FROM gateway_messages m WHERE m.channel_id = r.channel_id "
    "AND m.remote_id = r.remote_id ORDER BY m.occurred_at DESC, m.id DESC LIMIT 1), "
    "last_message_id = (SELECT m.id FROM gateway_messages m WHERE m.channel_id = r.channel_id "
    "AND m.remote_id = r.remote_id ORDER BY m.occurred_at DESC, m.id DESC LIMIT 1), "
    "updated_at = ?2 "
    "WHERE r.channel_id = ?1 AND EXISTS (SELECT 1 FROM gateway_messages m WHERE m.channel_id = r.channel_id "
    "AND m.remote_id = r.remote_id) AND (r.last_message_at IS NULL OR r.last_message_at < (SELECT MAX(m.occurred_at) "
    "FROM gateway_messages m WHERE m.channel_id = r.channel_id AND m.remote_id = r.remote_id))";

constexpr std::string_view kRenamePreviewMessage =
    "UPDATE gateway_remotes SET last_message_id = ?4, updated_at = ?5 "
    "WHERE channel_id = ?1 AND remote_id = ?2 AND last_message_id = ?3";

constexpr std::string_view kRecomputePreview =
    "UPDATE gateway_remotes SET "
    "last_message_id = (SELECT m.id FROM gateway_messages m WHERE m.channel_id = ?1 AND m.remote_id = ?2 "
    "AND m.deleted_at IS NULL ORDER BY m.occurred_at DESC, m.id DESC LIMIT 1), "
    "last_message_at = (SELECT m.occurred_at FROM gateway_messages m WHERE m.channel_id = ?1 AND m.remote_id = ?2 "
    "AND m.deleted_at IS NULL ORDER BY m.occurred_at DESC, m.id DESC LIMIT 1), "
    "updated_at = ?4 "
    "WHERE channel_id = ?1 AND remote_id = ?2 AND last_message_id = ?3";

void appendRemoteValues(std::vector<Value>& out, const projections::Remote& r, int64_t updatedAtMs) {
  std::optional<std::string> avatar;
  if (!r.AvatarURL.empty()) avatar = r.AvatarURL;
  for (auto&& v : {ToValue(r.ChannelID), ToValue(r.RemoteID), ToValue(r.Type), ToValue(r.Platform), ToValue(r.Name),
                   ToValue(avatar), ToValue(r.IsBlocked), ToValue(base::NullMillis(r.PinnedAt)),
                   ToValue(r.Archived), ToValue(base::NullMillis(r.MuteExpiration)), ToValue(r.MarkedAsUnread),
                   ToValue(r.UnreadMessageCount), ToValue(base::NullMillis(r.LastMessageAt)),
                   ToValue(r.LastMessageID), ToValue(base::NullMillis(r.DeletedAt)),
                   ToValue(base::Millis(r.CreatedAt)), ToValue(updatedAtMs), ToValue(r.Version)}) {
    out.push_back(v);
  }
}

projections::Remote remoteFromRow(const gen::GatewayRemote& row) {
  return projections::Remote{.ChannelID = row.ChannelID,
                             .RemoteID = row.RemoteID,
                             .Type = row.Type,
                             .Platform = row.Platform,
                             .Name = row.Name,
                             .AvatarURL = row.AvatarUrl.value_or(""),
                             .IsBlocked = row.IsBlocked != 0,
                             .PinnedAt = base::TimePtrFromMillis(row.PinnedAt),
                             .Archived = row.Archived != 0,
                             .MuteExpiration = base::TimePtrFromMillis(row.MuteExpiration),
                             .MarkedAsUnread = row.MarkedAsUnread != 0,
                             .UnreadMessageCount = row.UnreadMessageCount,
                             .LastMessageAt = base::TimePtrFromMillis(row.LastMessageAt),
                             .LastMessageID = row.LastMessageID,
                             .DeletedAt = base::TimePtrFromMillis(row.DeletedAt),
                             .CreatedAt = base::TimeFromMillis(row.CreatedAt),
                             .UpdatedAt = base::TimeFromMillis(row.UpdatedAt),
                             .Version = row.Version};
}

struct MemberValues {
  std::string groupID;
  const MembershipRow* row;
};

void appendMemberValues(std::vector<Value>& out, std::string_view channelID, std::string_view groupID,
                        const MembershipRow& m) {
  out.emplace_back(std::string(channelID));
  out.emplace_back(std::string(groupID));
  out.emplace_back(m.MemberID);
  out.emplace_back(int64_t{m.IsAdmin ? 1 : 0});
  out.emplace_back(base::Millis(m.JoinedAt));
}

}  // namespace

SqliteRemoteProjectionRepository::SqliteRemoteProjectionRepository(std::shared_ptr<shared::sqlite::Handles> store,
                                                                   base::log::Logger logger)
    : store_(std::move(store)), log_(std::move(logger)) {}

base::Status SqliteRemoteProjectionRepository::inTx(const base::Context& ctx,
                                                    const std::function<base::Status(const base::Context&)>& fn) {
  auto s = store_->InTx(ctx, fn);
  if (s) return s;
  if (const auto* tx = s.error().Payload<base::sqlite::TxFailure>(); tx != nullptr) {
    return base::Fail(wrap(tx->phase == base::sqlite::TxPhase::kBegin ? "begin tx" : "commit tx", s.error()));
  }
  return s;
}

base::Status SqliteRemoteProjectionRepository::AddMember(const base::Context& ctx, std::string_view channelID,
                                                         std::string_view groupID, const MembershipRow& member) {
  return wrapped(gen::New(store_->For(ctx))
                     .UpsertGatewayMembership(ctx, {.ChannelID = std::string(channelID),
                                                    .GroupID = std::string(groupID),
                                                    .MemberID = member.MemberID,
                                                    .IsAdmin = member.IsAdmin ? 1 : 0,
                                                    .JoinedAt = base::Millis(member.JoinedAt)}),
                 "add member");
}

base::Status SqliteRemoteProjectionRepository::applyPreview(const base::Context& ctx,
                                                            const projections::Message& m, int64_t countDelta,
                                                            std::string_view what) {
  auto r = store_->For(ctx).Exec(ctx, kApplyPreview, m.ChannelID, m.RemoteID, m.ID, base::Millis(m.OccurredAt),
                                 countDelta, nowMs());
  if (!r) return base::Fail(wrap(what, r.error()));
  return base::Ok();
}

base::Status SqliteRemoteProjectionRepository::ApplyHistoricalMessages(
    const base::Context& ctx, const std::vector<projections::Message>& messages) {
  for (const auto& m : messages) {
    if (auto s = applyPreview(ctx, m, 0, "apply historical message"); !s) return s;
  }
  return base::Ok();
}

base::Status SqliteRemoteProjectionRepository::ApplyLatestMessage(const base::Context& ctx,
                                                                  const projections::Message& message) {
  const int64_t delta = message.Direction == contracts::DirectionReceived ? 1 : 0;
  return applyPreview(ctx, message, delta, "apply latest message");
}

base::Status SqliteRemoteProjectionRepository::BackfillLastMessagePreview(const base::Context& ctx,
                                                                          std::string_view channelID) {
  auto r = store_->For(ctx).Exec(ctx, kBackfillPreview, std::string(channelID), nowMs());
  if (!r) return base::Fail(wrap("backfill last message preview", r.error()));
  return base::Ok();
}

base::Status SqliteRemoteProjectionRepository::BulkUpdateMemberships(
    const base::Context& ctx, std::string_view channelID,
    const std::map<std::string, std::vector<MembershipRow>>& groups) {
  if (groups.empty()) return base::Ok();
  return inTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto& db = store_->For(tx);
    if (auto r = db.Exec(tx, "DELETE FROM gateway_remote_memberships WHERE channel_id = ?1", std::string(channelID));
        !r) {
      return base::Fail(wrap("bulk delete memberships", r.error()));
    }
    std::vector<MemberValues> rows;
    for (const auto& [group, members] : groups) {
      for (const auto& m : members) rows.push_back({group, &m});
    }
    std::vector<Value> args;
    for (size_t start = 0; start < rows.size(); start += kMembershipChunkSize) {
      const size_t n = std::min(kMembershipChunkSize, rows.size() - start);
      args.clear();
      args.reserve(n * kMembershipWidth);
      for (size_t i = start; i < start + n; ++i) appendMemberValues(args, channelID, rows[i].groupID, *rows[i].row);
      if (auto r = db.ExecArgs(tx, insertMembershipsSQL(n, "is_admin = excluded.is_admin"), args); !r) {
        return base::Fail(wrap("bulk insert memberships", r.error()));
      }
    }
    return base::Ok();
  });
}

base::Result<std::optional<projections::Remote>> SqliteRemoteProjectionRepository::Find(const base::Context& ctx,
                                                                                        std::string_view channelID,
                                                                                        std::string_view remoteID) {
  auto row = gen::New(store_->For(ctx))
                 .GetGatewayRemote(ctx, {.ChannelID = std::string(channelID), .RemoteID = std::string(remoteID)});
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return std::optional<projections::Remote>();
    return base::Fail(wrap("find", row.error()));
  }
  return std::optional<projections::Remote>(remoteFromRow(*row));
}

base::Result<std::map<std::string, projections::Remote>> SqliteRemoteProjectionRepository::FindAllByChannel(
    const base::Context& ctx, std::string_view channelID) {
  auto rows = gen::New(store_->For(ctx)).ListGatewayRemotesByChannel(ctx, channelID);
  if (!rows) return base::Fail(wrap("find all by channel", rows.error()));
  std::map<std::string, projections::Remote> out;
  for (const auto& row : *rows) out.emplace(row.RemoteID, remoteFromRow(row));
  return out;
}

base::Result<bool> SqliteRemoteProjectionRepository::InsertIfNew(const base::Context& ctx,
                                                                 const projections::Remote& r) {
  static constexpr std::string_view sql =
      "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, name, avatar_url, is_blocked, pinned_at, "
      "archived, mute_expiration, marked_as_unread, unread_message_count, last_message_at, deleted_at, created_at, "
      "updated_at, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
      "ON CONFLICT(channel_id, remote_id) DO NOTHING RETURNING channel_id";
  std::optional<std::string> avatar;
  if (!r.AvatarURL.empty()) avatar = r.AvatarURL;
  auto row = store_->For(ctx).QueryRow(ctx, sql, r.ChannelID, r.RemoteID, r.Type, r.Platform, r.Name, avatar,
                                       r.IsBlocked, base::NullMillis(r.PinnedAt), r.Archived,
                                       base::NullMillis(r.MuteExpiration), r.MarkedAsUnread, r.UnreadMessageCount,
                                       base::NullMillis(r.LastMessageAt), base::NullMillis(r.DeletedAt),
                                       base::Millis(r.CreatedAt), nowMs(), r.Version);
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return false;
    return base::Fail(wrap("insert if new", row.error()));
  }
  return true;
}

base::Result<std::vector<projections::Remote>> SqliteRemoteProjectionRepository::List(const base::Context& ctx,
                                                                                      std::string_view channelID,
                                                                                      const ListOptions& options) {
  std::string where = "channel_id = ?";
  std::vector<Value> args = {std::string(channelID)};
  if (!options.Type.empty()) {
    where += " AND type = ?";
    args.emplace_back(options.Type);
  }
  if (!options.Search.empty()) {
    // Bound, never spliced: the caller's text can only widen the match (its % and _ are wildcards).
    where += " AND name LIKE ?";
    args.emplace_back("%" + options.Search + "%");
  }
  if (options.OnlyPinned) where += " AND pinned_at IS NOT NULL";
  if (options.Cursor) {
    where += " AND last_message_at < ?";
    args.emplace_back(base::Millis(*options.Cursor));
  }
  args.emplace_back(int64_t{options.Limit > 0 ? options.Limit : kDefaultPage});
  const std::string sql = "SELECT " + std::string(gen::kGatewayRemoteColumns) + " FROM gateway_remotes WHERE " +
                          where + " ORDER BY last_message_at DESC LIMIT ?";
  auto rows = store_->For(ctx).QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(wrap("list", rows.error()));
  std::vector<projections::Remote> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = gen::ScanGatewayRemote(row);
    if (!r) return base::Fail(r.error());
    out.push_back(remoteFromRow(*r));
  }
  return out;
}

base::Status SqliteRemoteProjectionRepository::RecomputePreviewIfLatest(const base::Context& ctx,
                                                                        std::string_view channelID,
                                                                        std::string_view remoteID,
                                                                        std::string_view expectedMessageID) {
  auto r = store_->For(ctx).Exec(ctx, kRecomputePreview, std::string(channelID), std::string(remoteID),
                                 std::string(expectedMessageID), nowMs());
  if (!r) return base::Fail(wrap("recompute preview if latest", r.error()));
  return base::Ok();
}

base::Status SqliteRemoteProjectionRepository::RenamePreviewMessage(const base::Context& ctx,
                                                                    std::string_view channelID,
                                                                    std::string_view remoteID,
                                                                    std::string_view messageID,
                                                                    std::string_view newID) {
  auto r = store_->For(ctx).Exec(ctx, kRenamePreviewMessage, std::string(channelID), std::string(remoteID),
                                 std::string(messageID), std::string(newID), nowMs());
  if (!r) return base::Fail(wrap("rename preview message", r.error()));
  return base::Ok();
}

base::Status SqliteRemoteProjectionRepository::RemoveMember(const base::Context& ctx, std::string_view channelID,
                                                            std::string_view groupID, std::string_view memberID) {
  return wrapped(gen::New(store_->For(ctx))
                     .DeleteGatewayMembership(ctx, {.ChannelID = std::string(channelID),
                                                    .GroupID = std::string(groupID),
                                                    .MemberID = std::string(memberID)}),
                 "remove member");
}

base::Status SqliteRemoteProjectionRepository::ResetUnreadCount(const base::Context& ctx, std::string_view channelID,
                                                                std::string_view remoteID) {
  return wrapped(gen::New(store_->For(ctx))
                     .ResetGatewayRemoteUnread(ctx, {.UpdatedAt = nowMs(),
                                                     .ChannelID = std::string(channelID),
                                                     .RemoteID = std::string(remoteID)}),
                 "reset unread count");
}

base::Status SqliteRemoteProjectionRepository::Save(const base::Context& ctx, const projections::Remote& remote) {
  std::vector<Value> args;
  args.reserve(kRemoteWidth);
  appendRemoteValues(args, remote, nowMs());
  static const std::string sql = upsertRemotesSQL(1);
  if (auto r = store_->For(ctx).ExecArgs(ctx, sql, args); !r) return base::Fail(wrap("save", r.error()));
  return base::Ok();
}

base::Status SqliteRemoteProjectionRepository::UpdateAvatar(const base::Context& ctx, std::string_view channelID,
                                                            std::string_view remoteID, std::string_view avatarURL) {
  return wrapped(gen::New(store_->For(ctx))
                     .UpdateGatewayRemoteAvatar(ctx, {.AvatarUrl = std::string(avatarURL),
                                                      .UpdatedAt = nowMs(),
                                                      .ChannelID = std::string(channelID),
                                                      .RemoteID = std::string(remoteID)}),
                 "update avatar");
}

base::Status SqliteRemoteProjectionRepository::UpdateMembership(const base::Context& ctx, std::string_view channelID,
                                                                std::string_view groupID,
                                                                const std::vector<MembershipRow>& members) {
  return inTx(ctx, [&](const base::Context& tx) -> base::Status {
    auto& db = store_->For(tx);
    if (auto r = db.Exec(tx, "DELETE FROM gateway_remote_memberships WHERE channel_id = ?1 AND group_id = ?2",
                         std::string(channelID), std::string(groupID));
        !r) {
      return base::Fail(wrap("delete memberships", r.error()));
    }
    if (members.empty()) return base::Ok();
    std::vector<Value> args;
    args.reserve(members.size() * kMembershipWidth);
    for (const auto& m : members) appendMemberValues(args, channelID, groupID, m);
    auto r = db.ExecArgs(tx, insertMembershipsSQL(members.size(), "is_admin = excluded.is_admin, joined_at = excluded.joined_at"),
                         args);
    if (!r) return base::Fail(wrap("insert memberships", r.error()));
    return base::Ok();
  });
}

base::Status SqliteRemoteProjectionRepository::UpsertAll(const base::Context& ctx,
                                                         const std::vector<projections::Remote>& remotes) {
  if (remotes.empty()) return base::Ok();
  auto& db = store_->For(ctx);
  const int64_t now = nowMs();
  std::vector<Value> args;
  for (size_t start = 0; start < remotes.size(); start += kRemoteChunkSize) {
    const size_t n = std::min(kRemoteChunkSize, remotes.size() - start);
    args.clear();
    args.reserve(n * kRemoteWidth);
    for (size_t i = start; i < start + n; ++i) appendRemoteValues(args, remotes[i], now);
    if (auto r = db.ExecArgs(ctx, upsertRemotesSQL(n), args); !r) return base::Fail(wrap("upsert chunk", r.error()));
  }
  log_.Debug("remotes upserted", {{"count", remotes.size()}});
  return base::Ok();
}

base::Status SqliteRemoteProjectionRepository::UpsertContactSnapshot(
    const base::Context& ctx, const std::vector<projections::Remote>& remotes) {
  if (remotes.empty()) return base::Ok();
  auto& db = store_->For(ctx);
  std::vector<Value> args;
  for (size_t start = 0; start < remotes.size(); start += kRemoteChunkSize) {
    const size_t n = std::min(kRemoteChunkSize, remotes.size() - start);
    const int64_t now = nowMs();
    args.clear();
    args.reserve(n * kSnapshotWidth);
    for (size_t i = start; i < start + n; ++i) {
      const auto& r = remotes[i];
      std::optional<std::string> avatar;
      if (!r.AvatarURL.empty()) avatar = r.AvatarURL;
      for (auto&& v : {ToValue(r.ChannelID), ToValue(r.RemoteID), ToValue(r.Type), ToValue(r.Platform),
                       ToValue(r.Name), ToValue(avatar), ToValue(base::Millis(r.CreatedAt)), ToValue(now)}) {
        args.push_back(v);
      }
    }
    if (auto r = db.ExecArgs(ctx, upsertSnapshotSQL(n), args); !r) {
      return base::Fail(wrap("upsert contact snapshot chunk", r.error()));
    }
  }
  log_.Debug("remotes contact snapshot upserted", {{"count", remotes.size()}});
  return base::Ok();
}

}  // namespace tolm::gateway::channel::repositories
