// Marking a chat read or unread, from app-state sync.
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// An action without the read flag maps to nothing. The presence check is needed because an absent
// flag also reads as false, and would otherwise be reported as marked unread.
DomainEvents mapMarkChatAsRead(const Input& in, const pellix::events::MarkChatAsRead& ev) {
  if (!ev.Action || !ev.Action->has_read()) return {};
  // Both branches translate the chat's address and fall back to the current time when the mutation
  // has none; the unread branch does so inside chatSetting.
  if (!ev.Action->read()) {
    return {chatSetting<events::ChannelRemoteMarkedAsUnreadPayload>(in, events::RemoteMarkedAsUnread, ev.JID,
                                                                    ev.Timestamp)};
  }
  // The last message read is not known here.
  events::ChannelRemoteChatSeenPayload p{.ChannelID = in.instance,
                                         .RemoteID = addressText(in, ev.JID),
                                         .At = settingTime(in, ev.Timestamp),
                                         .LastReadMessageID = std::nullopt,
                                         .OwnerID = in.Owner()};
  return {Build(in, events::RemoteChatSeen, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
