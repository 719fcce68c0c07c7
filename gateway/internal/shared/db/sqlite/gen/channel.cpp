/*
 * Runs fixed SQL texts on the gateway tables and turns result rows into typed records. A query
 * method puts its arguments into an array in placeholder order and passes it, with a statement
 * text, to one, many or exec, which call the database handle. Rows then go to a scan function that
 * walks the columns by position through Cols, so a statement's select list and the order of reads
 * in its scan function must change together. A failure from the handle or from a column read
 * reaches the caller as an error in place of a record.
 */
#include "gateway/internal/shared/db/sqlite/gen/channel.h"

#include <string>
#include <utility>

namespace tolm::gateway::shared::sqlite::gen {

namespace {

using base::sqlite::Row;
using base::sqlite::Rows;

// The column lists are macros so that the compiler can join them with the neighbouring literals
// into one constexpr text. Their order is the read order of the matching scan function: status is
// the seventh column here and the seventh read in ScanGatewayChannel, and a column added before it
// shifts the later reads.
#define GATEWAY_CHANNEL_COLUMNS \
  "id, owner_id, platform, name, owner_remote_id, credentials, status, created_at, updated_at, version"
#define GATEWAY_MESSAGE_COLUMNS                                                                                      \
  "id, channel_id, remote_id, platform_message_id, direction, platform, sender_remote_id, message_type, content, " \
  "occurred_at, observed_at, delivered_at, seen_at, edited_at, deleted_at, version"
#define GATEWAY_REMOTE_COLUMNS                                                                                    \
  "channel_id, remote_id, type, platform, name, avatar_url, is_blocked, pinned_at, archived, mute_expiration, " \
  "marked_as_unread, unread_message_count, last_message_at, last_message_id, deleted_at, created_at, updated_at, " \
  "version"

// COUNT without GROUP BY yields one row even when nothing matches, so an owner without channels
// gives 0 and not a no-rows error.
constexpr std::string_view kCountGatewayChannelsByOwner =
    "-- name: CountGatewayChannelsByOwner :one\n"
    "SELECT CAST(COUNT(*) AS INTEGER) AS total FROM gateway_channels WHERE owner_id = ?1 AND status != ?2";
constexpr std::string_view kDeleteGatewayChannel =
    "-- name: DeleteGatewayChannel :exec\n"
    "DELETE FROM gateway_channels WHERE id = ?1";
constexpr std::string_view kDeleteGatewayMembership =
    "-- name: DeleteGatewayMembership :exec\n"
    "DELETE FROM gateway_remote_memberships WHERE channel_id = ?1 AND group_id = ?2 AND member_id = ?3";
constexpr std::string_view kGetGatewayChannel =
    "-- name: GetGatewayChannel :one\n"
    "SELECT " GATEWAY_CHANNEL_COLUMNS " FROM gateway_channels WHERE id = ?1";
constexpr std::string_view kGetGatewayChannelByName =
    "-- name: GetGatewayChannelByName :one\n"
    "SELECT " GATEWAY_CHANNEL_COLUMNS " FROM gateway_channels WHERE name = ?1 AND status != ?2";
// When several channels match, the newest wins: of two created at 100 and 200, the one from 200 is
// returned. Equal created_at values leave the choice to the database.
constexpr std::string_view kGetGatewayChannelByOwnerPlatform =
    "-- name: GetGatewayChannelByOwnerPlatform :one\n"
    "SELECT " GATEWAY_CHANNEL_COLUMNS
    " FROM gateway_channels WHERE owner_id = ?1 AND platform = ?2 AND status != ?3 ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view kGetGatewayMessage =
    "-- name: GetGatewayMessage :one\n"
    "SELECT " GATEWAY_MESSAGE_COLUMNS " FROM gateway_messages WHERE id = ?1";
constexpr std::string_view kGetGatewayMessageByPlatformID =
    "-- name: GetGatewayMessageByPlatformID :one\n"
    "SELECT " GATEWAY_MESSAGE_COLUMNS " FROM gateway_messages WHERE channel_id = ?1 AND platform_message_id = ?2";
constexpr std::string_view kGetGatewayRemote =
    "-- name: GetGatewayRemote :one\n"
    "SELECT " GATEWAY_REMOTE_COLUMNS " FROM gateway_remotes WHERE channel_id = ?1 AND remote_id = ?2";
// The LEFT JOIN keeps the remote's row when its channel does not exist. owner_id would then be
// NULL, and COALESCE turns it into an empty string so that it can be read as plain text. The
// select list has its own order, so ScanGatewayRemote cannot read these rows.
constexpr std::string_view kGetGatewayRemoteAggregate =
    "-- name: GetGatewayRemoteAggregate :one\n"
    "SELECT r.type, r.platform, r.deleted_at, r.pinned_at, r.archived, r.mute_expiration, r.marked_as_unread, "
    "r.created_at, r.updated_at, r.version, COALESCE(c.owner_id, '') AS owner_id "
    "FROM gateway_remotes r LEFT JOIN gateway_channels c ON c.id = r.channel_id "
    "WHERE r.channel_id = ?1 AND r.remote_id = ?2";
constexpr std::string_view kListActiveGatewayChannels =
    "-- name: ListActiveGatewayChannels :many\n"
    "SELECT " GATEWAY_CHANNEL_COLUMNS
    " FROM gateway_channels WHERE status IN (?1, ?2) AND owner_remote_id != '' ORDER BY created_at ASC";
// The numbered placeholders let LIMIT use the fourth argument and OFFSET the third. With Off = 20
// and Lim = 10 the result is the 21st to 30th newest channels; Lim left at its default of 0 gives
// an empty list.
constexpr std::string_view kListGatewayChannelsByOwner =
    "-- name: ListGatewayChannelsByOwner :many\n"
    "SELECT " GATEWAY_CHANNEL_COLUMNS
    " FROM gateway_channels WHERE owner_id = ?1 AND status != ?2 ORDER BY created_at DESC LIMIT ?4 OFFSET ?3";
constexpr std::string_view kListGatewayRemotesByChannel =
    "-- name: ListGatewayRemotesByChannel :many\n"
    "SELECT " GATEWAY_REMOTE_COLUMNS " FROM gateway_remotes WHERE channel_id = ?1";
// DISTINCT folds the many messages of one remote into a single entry: three messages with "42@lid"
// give that id once. The pattern matches only ids that end in the suffix.
constexpr std::string_view kListLIDRemoteIDs =
    "-- name: ListLIDRemoteIDs :many\n"
    "SELECT DISTINCT remote_id FROM gateway_messages WHERE channel_id = ?1 AND remote_id LIKE '%@lid'";
// The counter and the manual unread mark are cleared in one statement, so no reader sees one reset
// without the other. The version column is left as it is.
constexpr std::string_view kResetGatewayRemoteUnread =
    "-- name: ResetGatewayRemoteUnread :exec\n"
    "UPDATE gateway_remotes SET unread_message_count = 0, marked_as_unread = 0, updated_at = ?1 "
    "WHERE channel_id = ?2 AND remote_id = ?3";
constexpr std::string_view kUpdateGatewayRemoteAvatar =
    "-- name: UpdateGatewayRemoteAvatar :exec\n"
    "UPDATE gateway_remotes SET avatar_url = ?1, updated_at = ?2 WHERE channel_id = ?3 AND remote_id = ?4";
// The conflict target needs a unique index or primary key over exactly these three columns, or
// SQLite rejects the statement. "excluded" is the row that failed to insert, so a repeated call
// overwrites both is_admin and the earlier joined_at.
constexpr std::string_view kUpsertGatewayMembership =
    "-- name: UpsertGatewayMembership :exec\n"
    "INSERT INTO gateway_remote_memberships (channel_id, group_id, member_id, is_admin, joined_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(channel_id, group_id, member_id) DO UPDATE SET is_admin = excluded.is_admin, "
    "joined_at = excluded.joined_at";

// Reads the columns of a row left to right; the first failure sticks and later reads give empty values.
class Cols {
 public:
  // Keeps a reference to the row, which must outlive this cursor.
  explicit Cols(const Row& row) : row_(row) {}

  // A call consumes one column, even when the read fails, so the position stays in step with the
  // select list. Keep the calls in separate statements: as arguments of one function call they
  // would run in an unspecified order.
  std::string Text() { return take(row_.GetText(i_++)); }
  int64_t Int() { return take(row_.GetInt64(i_++)); }
  // The two Null readers return an optional, which keeps a stored NULL apart from an empty string
  // or 0.
  std::optional<std::string> NullText() { return take(row_.GetNullText(i_++)); }
  std::optional<int64_t> NullInt() { return take(row_.GetNullInt64(i_++)); }

  template <class T>
  base::Result<T> Done(T value) const {
    // Call this last. If a read failed, the record holds a placeholder for that column, so it is
    // dropped and the error is returned instead.
    if (err_) return base::Fail(*err_);
    return value;
  }

 private:
  template <class T>
  T take(base::Result<T> r) {
    if (r) return std::move(*r);
    // Only the first error is kept: if the third and the seventh column both fail, the caller sees
    // the error of the third.
    if (!err_) err_ = r.error();
    return T{};
  }

  const Row& row_;
  size_t i_ = 0;
  std::optional<base::Error> err_;
};

// T appears only in the return type, so callers must name it, while Scan is deduced from the
// argument. A failed query, including one that finds no row, returns before scan is called.
template <class T, class Scan>
base::Result<T> one(DBTX& db, const base::Context& ctx, std::string_view sql, std::span<const base::sqlite::Value> args,
                    Scan scan) {
  auto row = db.QueryRowArgs(ctx, sql, args);
  if (!row) return base::Fail(row.error());
  return scan(*row);
}

// An empty result set skips the loop and gives an empty list with success, unlike one, where a
// missing row is an error.
template <class T, class Scan>
base::Result<std::vector<T>> many(DBTX& db, const base::Context& ctx, std::string_view sql,
                                  std::span<const base::sqlite::Value> args, Scan scan) {
  auto rows = db.QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto item = scan(row);
    // A bad row discards the whole list: if the third of five rows fails, the two already built
    // are thrown away and the caller gets only the error.
    if (!item) return base::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The successful result of ExecArgs is dropped, so an update or delete that matches no row returns
// Ok just like one that changes a row. Callers that must know whether the row existed have to look
// it up themselves.
base::Status exec(DBTX& db, const base::Context& ctx, std::string_view sql, std::span<const base::sqlite::Value> args) {
  auto r = db.ExecArgs(ctx, sql, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

using V = base::sqlite::Value;

}  // namespace

// Built from the same macros as the statements, so text assembled elsewhere with these lists fits
// the scan functions. The extern declarations in the header give these constants external linkage,
// which a namespace-scope const would otherwise lack. The macros are undefined only after this
// last use.
const std::string_view kGatewayChannelColumns = GATEWAY_CHANNEL_COLUMNS;
const std::string_view kGatewayMessageColumns = GATEWAY_MESSAGE_COLUMNS;
const std::string_view kGatewayRemoteColumns = GATEWAY_REMOTE_COLUMNS;

#undef GATEWAY_CHANNEL_COLUMNS
#undef GATEWAY_MESSAGE_COLUMNS
#undef GATEWAY_REMOTE_COLUMNS

// The ten reads follow GATEWAY_CHANNEL_COLUMNS: seven texts, then three integers. Swapping two
// reads of the same type still compiles and puts values into the wrong fields.
base::Result<GatewayChannel> ScanGatewayChannel(const Row& row) {
  Cols c(row);
  GatewayChannel g;
  g.ID = c.Text();
  g.OwnerID = c.Text();
  g.Platform = c.Text();
  g.Name = c.Text();
  g.OwnerRemoteID = c.Text();
  g.Credentials = c.Text();
  g.Status = c.Text();
  g.CreatedAt = c.Int();
  g.UpdatedAt = c.Int();
  g.Version = c.Int();
  return c.Done(std::move(g));
}

// Sixteen reads in the order of GATEWAY_MESSAGE_COLUMNS. The message type is the one optional
// text, placed between the sender and the content.
base::Result<GatewayMessage> ScanGatewayMessage(const Row& row) {
  Cols c(row);
  GatewayMessage g;
  g.ID = c.Text();
  g.ChannelID = c.Text();
  g.RemoteID = c.Text();
  g.PlatformMessageID = c.Text();
  g.Direction = c.Text();
  g.Platform = c.Text();
  g.SenderRemoteID = c.Text();
  g.MessageType = c.NullText();
  g.Content = c.Text();
  g.OccurredAt = c.Int();
  g.ObservedAt = c.Int();
  // Four optional times follow one another here. Their types are equal, so only the order of these
  // lines ties a value to its field.
  g.DeliveredAt = c.NullInt();
  g.SeenAt = c.NullInt();
  g.EditedAt = c.NullInt();
  g.DeletedAt = c.NullInt();
  g.Version = c.Int();
  return c.Done(std::move(g));
}

// Eighteen reads in the order of GATEWAY_REMOTE_COLUMNS, with optional and plain columns mixed, so
// check both position and nullability when adding one.
base::Result<GatewayRemote> ScanGatewayRemote(const Row& row) {
  Cols c(row);
  GatewayRemote g;
  g.ChannelID = c.Text();
  g.RemoteID = c.Text();
  g.Type = c.Text();
  g.Platform = c.Text();
  g.Name = c.Text();
  g.AvatarUrl = c.NullText();
  // The flags stay integers as stored; nothing here converts them to bool or checks that they are
  // 0 or 1.
  g.IsBlocked = c.Int();
  g.PinnedAt = c.NullInt();
  g.Archived = c.Int();
  g.MuteExpiration = c.NullInt();
  g.MarkedAsUnread = c.Int();
  g.UnreadMessageCount = c.Int();
  g.LastMessageAt = c.NullInt();
  g.LastMessageID = c.NullText();
  g.DeletedAt = c.NullInt();
  g.CreatedAt = c.Int();
  g.UpdatedAt = c.Int();
  g.Version = c.Int();
  return c.Done(std::move(g));
}

base::Result<int64_t> Queries::CountGatewayChannelsByOwner(const base::Context& ctx,
                                                           const CountGatewayChannelsByOwnerParams& arg) const {
  const V args[] = {arg.OwnerID, arg.DeletedStatus};
  // The single result column is read directly by index, so no cursor is needed.
  return one<int64_t>(*db_, ctx, kCountGatewayChannelsByOwner, args,
                      [](const Row& row) -> base::Result<int64_t> { return row.GetInt64(0); });
}

// The statement names only gateway_channels. A remote whose channel is gone can still be read
// through GetGatewayRemoteAggregate, with an empty owner.
base::Status Queries::DeleteGatewayChannel(const base::Context& ctx, std::string_view id) const {
  const V args[] = {std::string(id)};
  return exec(*db_, ctx, kDeleteGatewayChannel, args);
}

base::Status Queries::DeleteGatewayMembership(const base::Context& ctx,
                                              const DeleteGatewayMembershipParams& arg) const {
  const V args[] = {arg.ChannelID, arg.GroupID, arg.MemberID};
  return exec(*db_, ctx, kDeleteGatewayMembership, args);
}

base::Result<GatewayChannel> Queries::GetGatewayChannel(const base::Context& ctx, std::string_view id) const {
  const V args[] = {std::string(id)};
  return one<GatewayChannel>(*db_, ctx, kGetGatewayChannel, args, ScanGatewayChannel);
}

// The caller supplies the status that counts as deleted. A channel in that status is filtered out
// and reported like a missing one.
base::Result<GatewayChannel> Queries::GetGatewayChannelByName(const base::Context& ctx,
                                                              const GetGatewayChannelByNameParams& arg) const {
  const V args[] = {arg.Name, arg.DeletedStatus};
  return one<GatewayChannel>(*db_, ctx, kGetGatewayChannelByName, args, ScanGatewayChannel);
}

base::Result<GatewayChannel> Queries::GetGatewayChannelByOwnerPlatform(
    const base::Context& ctx, const GetGatewayChannelByOwnerPlatformParams& arg) const {
  const V args[] = {arg.OwnerID, arg.Platform, arg.DeletedStatus};
  return one<GatewayChannel>(*db_, ctx, kGetGatewayChannelByOwnerPlatform, args, ScanGatewayChannel);
}

base::Result<GatewayMessage> Queries::GetGatewayMessage(const base::Context& ctx, std::string_view id) const {
  const V args[] = {std::string(id)};
  return one<GatewayMessage>(*db_, ctx, kGetGatewayMessage, args, ScanGatewayMessage);
}

// The platform's id is looked up within one channel, so the same id in another channel does not
// match.
base::Result<GatewayMessage> Queries::GetGatewayMessageByPlatformID(
    const base::Context& ctx, const GetGatewayMessageByPlatformIDParams& arg) const {
  const V args[] = {arg.ChannelID, arg.PlatformMessageID};
  return one<GatewayMessage>(*db_, ctx, kGetGatewayMessageByPlatformID, args, ScanGatewayMessage);
}

base::Result<GatewayRemote> Queries::GetGatewayRemote(const base::Context& ctx,
                                                      const GetGatewayRemoteParams& arg) const {
  const V args[] = {arg.ChannelID, arg.RemoteID};
  return one<GatewayRemote>(*db_, ctx, kGetGatewayRemote, args, ScanGatewayRemote);
}

base::Result<GetGatewayRemoteAggregateRow> Queries::GetGatewayRemoteAggregate(
    const base::Context& ctx, const GetGatewayRemoteAggregateParams& arg) const {
  const V args[] = {arg.ChannelID, arg.RemoteID};
  // The record is read by a local scan because the order differs from the shared list: deleted_at
  // is third here but fifteenth there. The owner comes last, as in the select list.
  return one<GetGatewayRemoteAggregateRow>(
      *db_, ctx, kGetGatewayRemoteAggregate, args, [](const Row& row) -> base::Result<GetGatewayRemoteAggregateRow> {
        Cols c(row);
        GetGatewayRemoteAggregateRow g;
        g.Type = c.Text();
        g.Platform = c.Text();
        g.DeletedAt = c.NullInt();
        g.PinnedAt = c.NullInt();
        g.Archived = c.Int();
        g.MuteExpiration = c.NullInt();
        g.MarkedAsUnread = c.Int();
        g.CreatedAt = c.Int();
        g.UpdatedAt = c.Int();
        g.Version = c.Int();
        g.OwnerID = c.Text();
        return c.Done(std::move(g));
      });
}

base::Result<std::vector<GatewayChannel>> Queries::ListActiveGatewayChannels(
    const base::Context& ctx, const ListActiveGatewayChannelsParams& arg) const {
  // Both values feed one IN list, so their order does not affect the result.
  const V args[] = {arg.ConnectedStatus, arg.ConnectingStatus};
  return many<GatewayChannel>(*db_, ctx, kListActiveGatewayChannels, args, ScanGatewayChannel);
}

base::Result<std::vector<GatewayChannel>> Queries::ListGatewayChannelsByOwner(
    const base::Context& ctx, const ListGatewayChannelsByOwnerParams& arg) const {
  // The offset goes before the limit to fit ?3 and ?4. Both are int64_t, so the compiler would not
  // notice a swap.
  const V args[] = {arg.OwnerID, arg.DeletedStatus, arg.Off, arg.Lim};
  return many<GatewayChannel>(*db_, ctx, kListGatewayChannelsByOwner, args, ScanGatewayChannel);
}

// The statement has neither a filter on deleted_at nor an ORDER BY: remotes marked as deleted are
// included, and callers must not rely on the order.
base::Result<std::vector<GatewayRemote>> Queries::ListGatewayRemotesByChannel(const base::Context& ctx,
                                                                              std::string_view channelID) const {
  const V args[] = {std::string(channelID)};
  return many<GatewayRemote>(*db_, ctx, kListGatewayRemotesByChannel, args, ScanGatewayRemote);
}

base::Result<std::vector<std::string>> Queries::ListLIDRemoteIDs(const base::Context& ctx,
                                                                 std::string_view channelID) const {
  const V args[] = {std::string(channelID)};
  return many<std::string>(*db_, ctx, kListLIDRemoteIDs, args,
                           [](const Row& row) -> base::Result<std::string> { return row.GetText(0); });
}

base::Status Queries::ResetGatewayRemoteUnread(const base::Context& ctx,
                                               const ResetGatewayRemoteUnreadParams& arg) const {
  // The timestamp comes first because SET uses ?1 and the key columns use ?2 and ?3.
  const V args[] = {arg.UpdatedAt, arg.ChannelID, arg.RemoteID};
  return exec(*db_, ctx, kResetGatewayRemoteUnread, args);
}

base::Status Queries::UpdateGatewayRemoteAvatar(const base::Context& ctx,
                                                const UpdateGatewayRemoteAvatarParams& arg) const {
  // An absent avatar does not mean "keep the old one": the column is overwritten with NULL.
  const V args[] = {base::sqlite::ToValue(arg.AvatarUrl), arg.UpdatedAt, arg.ChannelID, arg.RemoteID};
  return exec(*db_, ctx, kUpdateGatewayRemoteAvatar, args);
}

base::Status Queries::UpsertGatewayMembership(const base::Context& ctx,
                                              const UpsertGatewayMembershipParams& arg) const {
  const V args[] = {arg.ChannelID, arg.GroupID, arg.MemberID, arg.IsAdmin, arg.JoinedAt};
  return exec(*db_, ctx, kUpsertGatewayMembership, args);
}

}  // namespace tolm::gateway::shared::sqlite::gen
