// The chat read model: gateway_remotes (flags, unread counter, last-message preview, avatar) and the group members
// in gateway_remote_memberships.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/time.h"
#include "gateway/contracts/enums.h"
#include "gateway/internal/channel/records/message.h"
#include "gateway/internal/channel/records/remote.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace tolm::gateway::channel::repositories {

// One member of a group, as callers pass it.
struct MembershipRow {
  std::string MemberID{};
  bool IsAdmin = false;
  base::Time JoinedAt{};
};

// Filters of List.
struct ListOptions {
  int Limit = 0;                       // 0 or less: 50
  std::optional<base::Time> Cursor{};  // only chats whose last message is strictly older
  std::string Search{};                // a LIKE substring of the name; % and _ act as wildcards
  contracts::ContactKind Type{};       // empty: every type
  bool OnlyPinned = false;
};

// Every operation runs on the transaction the context carries, else on the pool. Not finding a row is never an
// error: reads give nothing, column updates change nothing. Column updates leave `version` alone and stamp
// `updated_at`.
class RemoteProjectionRepository {
 public:
  virtual ~RemoteProjectionRepository() = default;
  // Upsert: an existing membership takes the new admin flag and join time.
  virtual base::Status AddMember(const base::Context& ctx, std::string_view channelID, std::string_view groupID,
                                 const MembershipRow& member) = 0;
  // The preview rule per message, in list order, one statement each; counters untouched.
  virtual base::Status ApplyHistoricalMessages(const base::Context& ctx,
                                               const std::vector<projections::Message>& messages) = 0;
  // In one statement: the preview moves to the message when strictly newer, and a received message counts.
  virtual base::Status ApplyLatestMessage(const base::Context& ctx, const projections::Message& message) = 0;
  // Every chat of the channel whose preview is absent or older than its newest stored message takes that message.
  virtual base::Status BackfillLastMessagePreview(const base::Context& ctx, std::string_view channelID) = 0;
  // Replaces every membership of the channel by the map's rows, atomically; an empty map changes nothing.
  virtual base::Status BulkUpdateMemberships(const base::Context& ctx, std::string_view channelID,
                                             const std::map<std::string, std::vector<MembershipRow>>& groups) = 0;
  virtual base::Result<std::optional<projections::Remote>> Find(const base::Context& ctx, std::string_view channelID,
                                                                std::string_view remoteID) = 0;
  virtual base::Result<std::map<std::string, projections::Remote>> FindAllByChannel(const base::Context& ctx,
                                                                                    std::string_view channelID) = 0;
  // False when the chat exists already (nothing changes then).
  virtual base::Result<bool> InsertIfNew(const base::Context& ctx, const projections::Remote& remote) = 0;
  // By last message, newest first, chats without one last.
  virtual base::Result<std::vector<projections::Remote>> List(const base::Context& ctx, std::string_view channelID,
                                                              const ListOptions& options) = 0;
  // When the chat's preview is that message: the newest message not deleted becomes the preview, or none.
  virtual base::Status RecomputePreviewIfLatest(const base::Context& ctx, std::string_view channelID,
                                                std::string_view remoteID, std::string_view expectedMessageID) = 0;
  // When the chat's preview names the message `messageID`, it names `newID` instead (the message changed its id).
  virtual base::Status RenamePreviewMessage(const base::Context& ctx, std::string_view channelID,
                                            std::string_view remoteID, std::string_view messageID,
                                            std::string_view newID) = 0;
  virtual base::Status RemoveMember(const base::Context& ctx, std::string_view channelID, std::string_view groupID,
                                    std::string_view memberID) = 0;
  virtual base::Status ResetUnreadCount(const base::Context& ctx, std::string_view channelID,
                                        std::string_view remoteID) = 0;
  // Every column from the record (version: stored + 1); created_at keeps its first value.
  virtual base::Status Save(const base::Context& ctx, const projections::Remote& remote) = 0;
  // An empty address is stored as empty text, not NULL.
  virtual base::Status UpdateAvatar(const base::Context& ctx, std::string_view channelID, std::string_view remoteID,
                                    std::string_view avatarURL) = 0;
  // Replaces the members of one group, atomically.
  virtual base::Status UpdateMembership(const base::Context& ctx, std::string_view channelID,
                                        std::string_view groupID, const std::vector<MembershipRow>& members) = 0;
  virtual base::Status UpsertAll(const base::Context& ctx, const std::vector<projections::Remote>& remotes) = 0;
  // New chats are inserted; existing ones take only the name and avatar (cleared when empty).
  virtual base::Status UpsertContactSnapshot(const base::Context& ctx,
                                             const std::vector<projections::Remote>& remotes) = 0;
};

class SqliteRemoteProjectionRepository final : public RemoteProjectionRepository {
 public:
  static constexpr size_t kRemoteChunkSize = 500;
  static constexpr size_t kMembershipChunkSize = 2000;

  explicit SqliteRemoteProjectionRepository(std::shared_ptr<shared::sqlite::Handles> store,
                                            base::log::Logger logger = base::log::Default());

  base::Status AddMember(const base::Context& ctx, std::string_view channelID, std::string_view groupID,
                         const MembershipRow& member) override;
  base::Status ApplyHistoricalMessages(const base::Context& ctx,
                                       const std::vector<projections::Message>& messages) override;
  base::Status ApplyLatestMessage(const base::Context& ctx, const projections::Message& message) override;
  base::Status BackfillLastMessagePreview(const base::Context& ctx, std::string_view channelID) override;
  base::Status BulkUpdateMemberships(const base::Context& ctx, std::string_view channelID,
                                     const std::map<std::string, std::vector<MembershipRow>>& groups) override;
  base::Result<std::optional<projections::Remote>> Find(const base::Context& ctx, std::string_view channelID,
                                                        std::string_view remoteID) override;
  base::Result<std::map<std::string, projections::Remote>> FindAllByChannel(const base::Context& ctx,
                                                                            std::string_view channelID) override;
  base::Result<bool> InsertIfNew(const base::Context& ctx, const projections::Remote& remote) override;
  base::Result<std::vector<projections::Remote>> List(const base::Context& ctx, std::string_view channelID,
                                                      const ListOptions& options) override;
  base::Status RecomputePreviewIfLatest(const base::Context& ctx, std::string_view channelID,
                                        std::string_view remoteID, std::string_view expectedMessageID) override;
  base::Status RenamePreviewMessage(const base::Context& ctx, std::string_view channelID, std::string_view remoteID,
                                    std::string_view messageID, std::string_view newID) override;
  base::Status RemoveMember(const base::Context& ctx, std::string_view channelID, std::string_view groupID,
                            std::string_view memberID) override;
  base::Status ResetUnreadCount(const base::Context& ctx, std::string_view channelID,
                                std::string_view remoteID) override;
  base::Status Save(const base::Context& ctx, const projections::Remote& remote) override;
  base::Status UpdateAvatar(const base::Context& ctx, std::string_view channelID, std::string_view remoteID,
                            std::string_view avatarURL) override;
  base::Status UpdateMembership(const base::Context& ctx, std::string_view channelID, std::string_view groupID,
                                const std::vector<MembershipRow>& members) override;
  base::Status UpsertAll(const base::Context& ctx, const std::vector<projections::Remote>& remotes) override;
  base::Status UpsertContactSnapshot(const base::Context& ctx,
                                     const std::vector<projections::Remote>& remotes) override;

 private:
  // fn in the context's transaction, or in one of its own with the begin and commit failures worded.
  base::Status inTx(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& fn);
  base::Status applyPreview(const base::Context& ctx, const projections::Message& message, int64_t countDelta,
                            std::string_view what);

  std::shared_ptr<shared::sqlite::Handles> store_;
  base::log::Logger log_;
};

}  // namespace tolm::gateway::channel::repositories
