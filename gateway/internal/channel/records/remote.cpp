#include "gateway/internal/channel/records/remote.h"

#include <utility>

namespace tolm::gateway::channel::records {

void Remote::applyPreview(const std::string& messageID, base::Time occurredAt) {
  if (LastMessageAt && !occurredAt.After(*LastMessageAt)) return;
  LastMessageAt = occurredAt;
  LastMessageID = messageID;
}

void Remote::ApplyMessageReceived(const std::string& messageID, base::Time occurredAt) {
  UnreadMessageCount += 1;
  applyPreview(messageID, occurredAt);
}

void Remote::ApplyMessageSent(const std::string& messageID, base::Time occurredAt) {
  applyPreview(messageID, occurredAt);
}

void Remote::ApplyChatSeen() {
  UnreadMessageCount = 0;
  MarkedAsUnread = false;
}

void Remote::ApplyPinned(base::Time at) { PinnedAt = at; }
void Remote::ApplyUnpinned() { PinnedAt.reset(); }
void Remote::ApplyArchived() { Archived = true; }
void Remote::ApplyUnarchived() { Archived = false; }
void Remote::ApplyMuted(base::Time until) { MuteExpiration = until; }
void Remote::ApplyUnmuted() { MuteExpiration.reset(); }
void Remote::ApplyMarkedAsUnread() { MarkedAsUnread = true; }

void Remote::ApplyMirrorDiff(std::string name, std::string avatarURL, bool isBlocked) {
  Name = std::move(name);
  AvatarURL = std::move(avatarURL);
  IsBlocked = isBlocked;
}

}  // namespace tolm::gateway::channel::records
