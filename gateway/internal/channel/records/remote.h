// The read-model chat: one row of gateway_remotes with its list-view state (flags, unread counter, preview).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "gateway/contracts/enums.h"

namespace tolm::gateway::channel::records {

// The operations change the record in place; none touches UpdatedAt (the caller stamps it) or Version (the
// repository keeps it).
struct Remote {
  std::string ChannelID{};  // canonical UUID text
  std::string RemoteID{};
  contracts::ContactKind Type{};
  contracts::ChannelKind Platform{};
  std::string Name{};
  std::string AvatarURL{};  // empty: none (stored as NULL)
  bool IsBlocked = false;
  std::optional<base::Time> PinnedAt{};
  bool Archived = false;
  std::optional<base::Time> MuteExpiration{};
  bool MarkedAsUnread = false;  // the user's flag, independent of the counter
  int64_t UnreadMessageCount = 0;
  std::optional<base::Time> LastMessageAt{};    // OccurredAt of the preview message
  std::optional<std::string> LastMessageID{};   // its internal id; absent together with LastMessageAt
  std::optional<base::Time> DeletedAt{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Version = 0;

  // Counts the message, whether or not it becomes the preview.
  void ApplyMessageReceived(const std::string& messageID, base::Time occurredAt);
  // The preview rule alone.
  void ApplyMessageSent(const std::string& messageID, base::Time occurredAt);
  void ApplyChatSeen();
  void ApplyPinned(base::Time at);
  void ApplyUnpinned();
  void ApplyArchived();
  void ApplyUnarchived();
  void ApplyMuted(base::Time until);
  void ApplyUnmuted();
  void ApplyMarkedAsUnread();
  void ApplyMirrorDiff(std::string name, std::string avatarURL, bool isBlocked);

 private:
  // The preview moves only to a strictly later message; with equal times the first applied stays.
  void applyPreview(const std::string& messageID, base::Time occurredAt);
};

}  // namespace tolm::gateway::channel::records

namespace tolm::gateway::channel {
// The repositories name the records after the read model they serve.
namespace projections = records;
}  // namespace tolm::gateway::channel
