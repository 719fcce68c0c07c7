// The response type the event stream's route names: never built or sent, it names every event payload record under
// one JSON key so that the API document carries a schema for each.
#pragma once

#include <optional>
#include <tuple>

#include "base/json/record.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/events/platform_data.h"
#include "gateway/internal/channel/services/gateway/records.h"
#include "gateway/internal/channel/services/gateway/whatsapp/content.h"

namespace tolm::gateway::shared::controllers {

struct EventPayloads {
  std::optional<contracts::ChannelConnectedPayload> ChannelConnected;
  std::optional<contracts::ChannelDisconnectedPayload> ChannelDisconnected;
  std::optional<contracts::ChannelLoggedOutPayload> ChannelLoggedOut;
  std::optional<contracts::ChannelMessageReceivedPayload> MessageReceived;
  std::optional<contracts::ChannelMessageDeliveredPayload> MessageDelivered;
  std::optional<contracts::ChannelMessageSeenPayload> MessageSeen;
  std::optional<contracts::ChannelSpecialPlatformEventReceivedPayload> SpecialPlatformEvent;
  std::optional<contracts::ChannelPresenceUpdatedPayload> PresenceUpdated;
  std::optional<contracts::ChannelChatPresenceUpdatedPayload> ChatPresenceUpdated;
  std::optional<channel::events::ChannelRemoteUpdatedPayload> RemoteUpdated;
  std::optional<contracts::ChannelSyncStartedPayload> SyncStarted;
  std::optional<contracts::ChannelSyncProgressPayload> SyncProgress;
  std::optional<contracts::ChannelSyncCompletedPayload> SyncCompleted;
  std::optional<channel::events::ChannelEvent> ChannelEvent;
  std::optional<channel::events::ChannelMessageSentPayload> MessageSent;
  std::optional<channel::events::ChannelMessageEditedPayload> MessageEdited;
  std::optional<channel::events::ChannelMessageDeletedPayload> MessageDeleted;
  std::optional<channel::events::ChannelRemotePinnedPayload> RemotePinned;
  std::optional<channel::events::ChannelRemoteUnpinnedPayload> RemoteUnpinned;
  std::optional<channel::events::ChannelRemoteArchivedPayload> RemoteArchived;
  std::optional<channel::events::ChannelRemoteUnarchivedPayload> RemoteUnarchived;
  std::optional<channel::events::ChannelRemoteMutedPayload> RemoteMuted;
  std::optional<channel::events::ChannelRemoteUnmutedPayload> RemoteUnmuted;
  std::optional<channel::events::ChannelRemoteMarkedAsUnreadPayload> RemoteMarkedUnread;
  std::optional<channel::events::ChannelRemoteChatSeenPayload> RemoteChatSeen;
  std::optional<channel::events::ChannelRemoteCreatedPayload> RemoteCreated;
  std::optional<contracts::ChannelRemoteDeletedPayload> RemoteDeleted;
  std::optional<contracts::ChannelRemotesSyncedPayload> RemotesSynced;
  std::optional<contracts::ChannelMessagesSyncedPayload> MessagesSynced;
  std::optional<contracts::ChannelMembershipAddedPayload> MembershipAdded;
  std::optional<contracts::ChannelMembershipRemovedPayload> MembershipRemoved;
  std::optional<channel::events::WhatsAppChannelMessageReceivedPlatformData> WhatsAppChannelMessageReceivedPlatformData;
  std::optional<channel::events::InternalChannelMessageReceivedPlatformData> InternalChannelMessageReceivedPlatformData;
  std::optional<channel::events::WhatsAppChannelMessageSentPlatformData> WhatsAppChannelMessageSentPlatformData;
  std::optional<channel::events::InternalChannelMessageSentPlatformData> InternalChannelMessageSentPlatformData;
  std::optional<channel::whatsapp::WhatsAppCredentials> WhatsAppCredentials;
  std::optional<channel::whatsapp::WhatsAppTextContent> WhatsAppTextContent;
  std::optional<channel::whatsapp::WhatsAppContactContent> WhatsAppContactContent;
  std::optional<channel::whatsapp::WhatsAppReactionContent> WhatsAppReactionContent;
  std::optional<channel::gateway::InternalTextContent> InternalTextContent;

  static constexpr auto Fields() {
    using base::json::Field;
    using base::json::Omit;
    return std::tuple{
        Field{.name = "ChannelConnected", .key = "channelConnected", .member = &EventPayloads::ChannelConnected, .omit = Omit::kEmpty},
        Field{.name = "ChannelDisconnected", .key = "channelDisconnected", .member = &EventPayloads::ChannelDisconnected, .omit = Omit::kEmpty},
        Field{.name = "ChannelLoggedOut", .key = "channelLoggedOut", .member = &EventPayloads::ChannelLoggedOut, .omit = Omit::kEmpty},
        Field{.name = "MessageReceived", .key = "messageReceived", .member = &EventPayloads::MessageReceived, .omit = Omit::kEmpty},
        Field{.name = "MessageDelivered", .key = "messageDelivered", .member = &EventPayloads::MessageDelivered, .omit = Omit::kEmpty},
        Field{.name = "MessageSeen", .key = "messageSeen", .member = &EventPayloads::MessageSeen, .omit = Omit::kEmpty},
        Field{.name = "SpecialPlatformEvent", .key = "specialPlatformEvent", .member = &EventPayloads::SpecialPlatformEvent, .omit = Omit::kEmpty},
        Field{.name = "PresenceUpdated", .key = "presenceUpdated", .member = &EventPayloads::PresenceUpdated, .omit = Omit::kEmpty},
        Field{.name = "ChatPresenceUpdated", .key = "chatPresenceUpdated", .member = &EventPayloads::ChatPresenceUpdated, .omit = Omit::kEmpty},
        Field{.name = "RemoteUpdated", .key = "remoteUpdated", .member = &EventPayloads::RemoteUpdated, .omit = Omit::kEmpty},
        Field{.name = "SyncStarted", .key = "syncStarted", .member = &EventPayloads::SyncStarted, .omit = Omit::kEmpty},
        Field{.name = "SyncProgress", .key = "syncProgress", .member = &EventPayloads::SyncProgress, .omit = Omit::kEmpty},
        Field{.name = "SyncCompleted", .key = "syncCompleted", .member = &EventPayloads::SyncCompleted, .omit = Omit::kEmpty},
        Field{.name = "ChannelEvent", .key = "channelEvent", .member = &EventPayloads::ChannelEvent, .omit = Omit::kEmpty},
        Field{.name = "MessageSent", .key = "messageSent", .member = &EventPayloads::MessageSent, .omit = Omit::kEmpty},
        Field{.name = "MessageEdited", .key = "messageEdited", .member = &EventPayloads::MessageEdited, .omit = Omit::kEmpty},
        Field{.name = "MessageDeleted", .key = "messageDeleted", .member = &EventPayloads::MessageDeleted, .omit = Omit::kEmpty},
        Field{.name = "RemotePinned", .key = "remotePinned", .member = &EventPayloads::RemotePinned, .omit = Omit::kEmpty},
        Field{.name = "RemoteUnpinned", .key = "remoteUnpinned", .member = &EventPayloads::RemoteUnpinned, .omit = Omit::kEmpty},
        Field{.name = "RemoteArchived", .key = "remoteArchived", .member = &EventPayloads::RemoteArchived, .omit = Omit::kEmpty},
        Field{.name = "RemoteUnarchived", .key = "remoteUnarchived", .member = &EventPayloads::RemoteUnarchived, .omit = Omit::kEmpty},
        Field{.name = "RemoteMuted", .key = "remoteMuted", .member = &EventPayloads::RemoteMuted, .omit = Omit::kEmpty},
        Field{.name = "RemoteUnmuted", .key = "remoteUnmuted", .member = &EventPayloads::RemoteUnmuted, .omit = Omit::kEmpty},
        Field{.name = "RemoteMarkedUnread", .key = "remoteMarkedUnread", .member = &EventPayloads::RemoteMarkedUnread, .omit = Omit::kEmpty},
        Field{.name = "RemoteChatSeen", .key = "remoteChatSeen", .member = &EventPayloads::RemoteChatSeen, .omit = Omit::kEmpty},
        Field{.name = "RemoteCreated", .key = "remoteCreated", .member = &EventPayloads::RemoteCreated, .omit = Omit::kEmpty},
        Field{.name = "RemoteDeleted", .key = "remoteDeleted", .member = &EventPayloads::RemoteDeleted, .omit = Omit::kEmpty},
        Field{.name = "RemotesSynced", .key = "remotesSynced", .member = &EventPayloads::RemotesSynced, .omit = Omit::kEmpty},
        Field{.name = "MessagesSynced", .key = "messagesSynced", .member = &EventPayloads::MessagesSynced, .omit = Omit::kEmpty},
        Field{.name = "MembershipAdded", .key = "membershipAdded", .member = &EventPayloads::MembershipAdded, .omit = Omit::kEmpty},
        Field{.name = "MembershipRemoved", .key = "membershipRemoved", .member = &EventPayloads::MembershipRemoved, .omit = Omit::kEmpty},
        Field{.name = "WhatsAppChannelMessageReceivedPlatformData", .key = "WhatsAppChannelMessageReceivedPlatformData", .member = &EventPayloads::WhatsAppChannelMessageReceivedPlatformData, .omit = Omit::kEmpty},
        Field{.name = "InternalChannelMessageReceivedPlatformData", .key = "InternalChannelMessageReceivedPlatformData", .member = &EventPayloads::InternalChannelMessageReceivedPlatformData, .omit = Omit::kEmpty},
        Field{.name = "WhatsAppChannelMessageSentPlatformData", .key = "WhatsAppChannelMessageSentPlatformData", .member = &EventPayloads::WhatsAppChannelMessageSentPlatformData, .omit = Omit::kEmpty},
        Field{.name = "InternalChannelMessageSentPlatformData", .key = "InternalChannelMessageSentPlatformData", .member = &EventPayloads::InternalChannelMessageSentPlatformData, .omit = Omit::kEmpty},
        Field{.name = "WhatsAppCredentials", .key = "whatsAppCredentials", .member = &EventPayloads::WhatsAppCredentials, .omit = Omit::kEmpty},
        Field{.name = "WhatsAppTextContent", .key = "whatsAppTextContent", .member = &EventPayloads::WhatsAppTextContent, .omit = Omit::kEmpty},
        Field{.name = "WhatsAppContactContent", .key = "whatsAppContactContent", .member = &EventPayloads::WhatsAppContactContent, .omit = Omit::kEmpty},
        Field{.name = "WhatsAppReactionContent", .key = "whatsAppReactionContent", .member = &EventPayloads::WhatsAppReactionContent, .omit = Omit::kEmpty},
        Field{.name = "InternalTextContent", .key = "InternalTextContent", .member = &EventPayloads::InternalTextContent, .omit = Omit::kEmpty},
    };
  }
};

}  // namespace tolm::gateway::shared::controllers
