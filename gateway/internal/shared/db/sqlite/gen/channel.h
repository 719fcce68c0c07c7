// The typed queries over the four gateway tables, bound to the pooled handle or an open transaction. Every filter,
// order and limit lives in the statement texts; the layer holds no state and wraps no error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/dbtx.h"
#include "base/sqlite/rows.h"

namespace tolm::gateway::shared::sqlite::gen {

using DBTX = base::sqlite::DBTX;

// One field per column of gateway_channels, in column order.
struct GatewayChannel {
  std::string ID;
  std::string OwnerID;
  std::string Platform;
  std::string Name;
  std::string OwnerRemoteID;
  std::string Credentials;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t Version = 0;
};

// One field per column of gateway_messages, in column order; nullable columns are optional.
struct GatewayMessage {
  std::string ID;
  std::string ChannelID;
  std::string RemoteID;
  std::string PlatformMessageID;
  std::string Direction;
  std::string Platform;
  std::string SenderRemoteID;
  std::optional<std::string> MessageType;
  std::string Content;
  int64_t OccurredAt = 0;
  int64_t ObservedAt = 0;
  std::optional<int64_t> DeliveredAt;
  std::optional<int64_t> SeenAt;
  std::optional<int64_t> EditedAt;
  std::optional<int64_t> DeletedAt;
  int64_t Version = 0;
};

// One field per column of gateway_remotes, in column order.
struct GatewayRemote {
  std::string ChannelID;
  std::string RemoteID;
  std::string Type;
  std::string Platform;
  std::string Name;
  std::optional<std::string> AvatarUrl;
  int64_t IsBlocked = 0;
  std::optional<int64_t> PinnedAt;
  int64_t Archived = 0;
  std::optional<int64_t> MuteExpiration;
  int64_t MarkedAsUnread = 0;
  int64_t UnreadMessageCount = 0;
  std::optional<int64_t> LastMessageAt;
  std::optional<std::string> LastMessageID;
  std::optional<int64_t> DeletedAt;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t Version = 0;
};

struct GetGatewayRemoteAggregateRow {
  std::string Type;
  std::string Platform;
  std::optional<int64_t> DeletedAt;
  std::optional<int64_t> PinnedAt;
  int64_t Archived = 0;
  std::optional<int64_t> MuteExpiration;
  int64_t MarkedAsUnread = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t Version = 0;
  std::string OwnerID;  // empty when the channel row is gone
};

// Parameter records: the fields bind ?1, ?2, ... in order (ListGatewayChannelsByOwner reads LIMIT ?4 OFFSET ?3).
struct CountGatewayChannelsByOwnerParams {
  std::string OwnerID;
  std::string DeletedStatus;
};
struct DeleteGatewayMembershipParams {
  std::string ChannelID;
  std::string GroupID;
  std::string MemberID;
};
struct GetGatewayChannelByNameParams {
  std::string Name;
  std::string DeletedStatus;
};
struct GetGatewayChannelByOwnerPlatformParams {
  std::string OwnerID;
  std::string Platform;
  std::string DeletedStatus;
};
struct GetGatewayMessageByPlatformIDParams {
  std::string ChannelID;
  std::string PlatformMessageID;
};
struct GetGatewayRemoteParams {
  std::string ChannelID;
  std::string RemoteID;
};
struct GetGatewayRemoteAggregateParams {
  std::string ChannelID;
  std::string RemoteID;
};
struct ListActiveGatewayChannelsParams {
  std::string ConnectedStatus;
  std::string ConnectingStatus;
};
struct ListGatewayChannelsByOwnerParams {
  std::string OwnerID;
  std::string DeletedStatus;
  int64_t Off = 0;
  int64_t Lim = 0;
};
struct ResetGatewayRemoteUnreadParams {
  int64_t UpdatedAt = 0;
  std::string ChannelID;
  std::string RemoteID;
};
struct UpdateGatewayRemoteAvatarParams {
  std::optional<std::string> AvatarUrl;  // absent writes NULL
  int64_t UpdatedAt = 0;
  std::string ChannelID;
  std::string RemoteID;
};
struct UpsertGatewayMembershipParams {
  std::string ChannelID;
  std::string GroupID;
  std::string MemberID;
  int64_t IsAdmin = 0;
  int64_t JoinedAt = 0;
};

// The column lists every statement that selects or returns whole rows uses, so rows map position by position.
extern const std::string_view kGatewayChannelColumns;
extern const std::string_view kGatewayMessageColumns;
extern const std::string_view kGatewayRemoteColumns;

// Reading a row of those column lists.
base::Result<GatewayChannel> ScanGatewayChannel(const base::sqlite::Row& row);
base::Result<GatewayMessage> ScanGatewayMessage(const base::sqlite::Row& row);
base::Result<GatewayRemote> ScanGatewayRemote(const base::sqlite::Row& row);

// "one" operations return base::sqlite::kNoRows when nothing matches; "many" operations return every row in the
// order the database yields them, or the first scan error and no list.
class Queries {
 public:
  explicit Queries(DBTX& db) : db_(&db) {}

  base::Result<int64_t> CountGatewayChannelsByOwner(const base::Context& ctx,
                                                    const CountGatewayChannelsByOwnerParams& arg) const;
  base::Status DeleteGatewayChannel(const base::Context& ctx, std::string_view id) const;
  base::Status DeleteGatewayMembership(const base::Context& ctx, const DeleteGatewayMembershipParams& arg) const;
  base::Result<GatewayChannel> GetGatewayChannel(const base::Context& ctx, std::string_view id) const;
  base::Result<GatewayChannel> GetGatewayChannelByName(const base::Context& ctx,
                                                       const GetGatewayChannelByNameParams& arg) const;
  base::Result<GatewayChannel> GetGatewayChannelByOwnerPlatform(
      const base::Context& ctx, const GetGatewayChannelByOwnerPlatformParams& arg) const;
  base::Result<GatewayMessage> GetGatewayMessage(const base::Context& ctx, std::string_view id) const;
  base::Result<GatewayMessage> GetGatewayMessageByPlatformID(const base::Context& ctx,
                                                             const GetGatewayMessageByPlatformIDParams& arg) const;
  base::Result<GatewayRemote> GetGatewayRemote(const base::Context& ctx, const GetGatewayRemoteParams& arg) const;
  base::Result<GetGatewayRemoteAggregateRow> GetGatewayRemoteAggregate(
      const base::Context& ctx, const GetGatewayRemoteAggregateParams& arg) const;
  base::Result<std::vector<GatewayChannel>> ListActiveGatewayChannels(
      const base::Context& ctx, const ListActiveGatewayChannelsParams& arg) const;
  base::Result<std::vector<GatewayChannel>> ListGatewayChannelsByOwner(
      const base::Context& ctx, const ListGatewayChannelsByOwnerParams& arg) const;
  base::Result<std::vector<GatewayRemote>> ListGatewayRemotesByChannel(const base::Context& ctx,
                                                                       std::string_view channelID) const;
  base::Result<std::vector<std::string>> ListLIDRemoteIDs(const base::Context& ctx, std::string_view channelID) const;
  base::Status ResetGatewayRemoteUnread(const base::Context& ctx, const ResetGatewayRemoteUnreadParams& arg) const;
  base::Status UpdateGatewayRemoteAvatar(const base::Context& ctx, const UpdateGatewayRemoteAvatarParams& arg) const;
  base::Status UpsertGatewayMembership(const base::Context& ctx, const UpsertGatewayMembershipParams& arg) const;

 private:
  DBTX* db_;
};

// Over the pooled handle or a transaction alike; the handle must outlive the value.
inline Queries New(DBTX& db) { return Queries(db); }
inline Queries WithTx(DBTX& tx) { return Queries(tx); }

}  // namespace tolm::gateway::shared::sqlite::gen
