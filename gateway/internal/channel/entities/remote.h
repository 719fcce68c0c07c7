// The remote entity: one chat of a channel (a contact, a group or a broadcast list) with its chat settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/contracts/enums.h"
#include "gateway/core/entities/base_entity.h"

namespace tolm::gateway::channel::entities {

struct ReconstructRemoteParams {
  base::Uuid ID{};
  base::Uuid ChannelID{};
  std::string RemoteID{};
  contracts::ContactKind RemoteType{};
  std::string OwnerID{};
  contracts::ChannelKind Platform{};
  std::optional<base::Time> DeletedAt{};
  std::optional<base::Time> PinnedAt{};
  bool Archived = false;
  std::optional<base::Time> MuteExpiration{};
  bool MarkedAsUnread = false;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Version = 0;
};

// Each operation checks its preconditions in a fixed order (the first failing check wins), then changes the state,
// advances the version once and records one event. A failing operation changes and records nothing. Times passed
// in keep the caller's zone; the times the entity takes itself are UTC.
class Remote : public core::BaseEntity {
 public:
  const base::Uuid& ChannelID() const { return channelID_; }
  const std::string& RemoteID() const { return remoteID_; }
  const contracts::ContactKind& RemoteType() const { return remoteType_; }
  const std::string& OwnerID() const { return ownerID_; }
  const contracts::ChannelKind& Platform() const { return platform_; }
  const std::optional<base::Time>& DeletedAt() const { return deletedAt_; }
  const std::optional<base::Time>& PinnedAt() const { return pinnedAt_; }
  bool Archived() const { return archived_; }
  const std::optional<base::Time>& MuteExpiration() const { return muteExpiration_; }
  bool MarkedAsUnread() const { return markedAsUnread_; }

  base::Status Pin(base::Time at);
  base::Status Unpin();  // does not look at the deletion
  base::Status Archive();
  base::Status Unarchive();  // does not look at the deletion
  base::Status Mute(base::Time until);
  base::Status Unmute();
  base::Status MarkAsUnread();
  base::Status MarkChatSeen();
  base::Status MarkDeleted(base::Time at);

 private:
  friend Remote ReconstructRemote(const ReconstructRemoteParams& params);
  template <class P>
  void record(const char* name, P payload);

  base::Uuid channelID_{};
  std::string remoteID_{};
  contracts::ContactKind remoteType_{};
  std::string ownerID_{};
  contracts::ChannelKind platform_{};
  std::optional<base::Time> deletedAt_{};
  std::optional<base::Time> pinnedAt_{};
  bool archived_ = false;
  std::optional<base::Time> muteExpiration_{};
  bool markedAsUnread_ = false;
};

// A stored chat: no pending events, nothing recorded.
Remote ReconstructRemote(const ReconstructRemoteParams& params);

}  // namespace tolm::gateway::channel::entities
