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
#include "gateway/internal/channel/services/gateway/whatsapp/qr_code_updated.h"

namespace tolm::gateway::shared::controllers {

// Each payload type sits in a std::optional, and Fields gives that member its JSON key.
// ListenEventsController::Describe hands the struct to core::DocOf, whose result carries the name
// EventPayloads, so renaming the struct changes the described response. A new payload needs both a
// member here and an entry in Fields, because nothing in the struct ties the two lists together.
// std::optional needs a complete type, which is why the payload headers are included and forward
// declarations would not do.
struct EventPayloads {
  // This member has the first entry in Fields, and a test expects the first described field to
  // have the key channelConnected. Add new members further down, in the same place in both lists.
  std::optional<contracts::ChannelConnectedPayload> ChannelConnected;
  std::optional<contracts::ChannelDisconnectedPayload> ChannelDisconnected;
  std::optional<contracts::ChannelLoggedOutPayload> ChannelLoggedOut;
  // The member name drops the Channel prefix and the Payload suffix of its type:
  // ChannelMessageReceivedPayload becomes MessageReceived, with the key messageReceived. The three
  // members above keep Channel, giving channelConnected and not connected. The key follows the
  // member name, so it cannot be worked out from the type name alone.
  std::optional<contracts::ChannelMessageReceivedPayload> MessageReceived;
  std::optional<contracts::ChannelMessageDeliveredPayload> MessageDelivered;
  std::optional<contracts::ChannelMessageSeenPayload> MessageSeen;
  // The shortening goes further here: Received is dropped along with Channel and Payload, so
  // ChannelSpecialPlatformEventReceivedPayload is described under specialPlatformEvent.
  std::optional<contracts::ChannelSpecialPlatformEventReceivedPayload> SpecialPlatformEvent;
  std::optional<contracts::ChannelPresenceUpdatedPayload> PresenceUpdated;
  std::optional<contracts::ChannelChatPresenceUpdatedPayload> ChatPresenceUpdated;
  // This type comes from channel::events while the neighbours on both sides come from contracts,
  // so check the qualifier of each member instead of copying the line above. Being listed here
  // does not put an event on the stream either: channel.remote_updated is absent from
  // sseEventWhitelist, and a domain event of that name is filtered out before it is encoded.
  std::optional<channel::events::ChannelRemoteUpdatedPayload> RemoteUpdated;
  std::optional<contracts::ChannelSyncStartedPayload> SyncStarted;
  std::optional<contracts::ChannelSyncProgressPayload> SyncProgress;
  std::optional<contracts::ChannelSyncCompletedPayload> SyncCompleted;
  // The member has the same name as its type and hides it for the rest of the class. That works
  // because the type is written with its namespace; with an unqualified ChannelEvent the name
  // would change meaning within the class, which the language forbids. The same holds for the
  // members below that repeat their type's name.
  std::optional<channel::events::ChannelEvent> ChannelEvent;
  // MessageSent is described although channel.message_sent is not in sseEventWhitelist, so a
  // domain event of that name is not streamed. The whitelist has 12 names and this struct 48
  // members, and extending one does not extend the other. Integration events are not checked
  // against the whitelist at all.
  std::optional<channel::events::ChannelMessageSentPayload> MessageSent;
  std::optional<channel::events::ChannelMessageEditedPayload> MessageEdited;
  std::optional<channel::events::ChannelMessageDeletedPayload> MessageDeleted;
  std::optional<channel::events::ChannelRemotePinnedPayload> RemotePinned;
  std::optional<channel::events::ChannelRemoteUnpinnedPayload> RemoteUnpinned;
  std::optional<channel::events::ChannelRemoteArchivedPayload> RemoteArchived;
  std::optional<channel::events::ChannelRemoteUnarchivedPayload> RemoteUnarchived;
  std::optional<channel::events::ChannelRemoteMutedPayload> RemoteMuted;
  std::optional<channel::events::ChannelRemoteUnmutedPayload> RemoteUnmuted;
  // The type says MarkedAsUnread, but the member and its key leave out As: the key is
  // remoteMarkedUnread.
  std::optional<channel::events::ChannelRemoteMarkedAsUnreadPayload> RemoteMarkedUnread;
  std::optional<channel::events::ChannelRemoteChatSeenPayload> RemoteChatSeen;
  std::optional<channel::events::ChannelRemoteCreatedPayload> RemoteCreated;
  // The qualifier switches back to contracts here, although RemoteCreated just above is taken from
  // channel::events. The run of contracts types lasts until MembershipRemoved.
  std::optional<contracts::ChannelRemoteDeletedPayload> RemoteDeleted;
  std::optional<contracts::ChannelRemotesSyncedPayload> RemotesSynced;
  std::optional<contracts::ChannelMessagesSyncedPayload> MessagesSynced;
  std::optional<contracts::ChannelMembershipAddedPayload> MembershipAdded;
  std::optional<contracts::ChannelMembershipRemovedPayload> MembershipRemoved;
  // The four platform data members keep the full type name, and their keys keep its capital first
  // letter, unlike messageSent or whatsAppCredentials. JSON keys are case-sensitive, so lowering
  // that letter to match the others would rename the property in the described schema.
  std::optional<channel::events::WhatsAppChannelMessageReceivedPlatformData> WhatsAppChannelMessageReceivedPlatformData;
  std::optional<channel::events::InternalChannelMessageReceivedPlatformData> InternalChannelMessageReceivedPlatformData;
  std::optional<channel::events::WhatsAppChannelMessageSentPlatformData> WhatsAppChannelMessageSentPlatformData;
  std::optional<channel::events::InternalChannelMessageSentPlatformData> InternalChannelMessageSentPlatformData;
  // From here to WhatsAppReactionContent the types come from channel::whatsapp. The members repeat
  // the type names, but their keys start in lower case, as in whatsAppQRCodeUpdated, so the
  // platform data entries above are no pattern for a new content type here.
  std::optional<channel::whatsapp::WhatsAppQRCodeUpdated> WhatsAppQRCodeUpdated;
  std::optional<channel::whatsapp::WhatsAppCredentials> WhatsAppCredentials;
  std::optional<channel::whatsapp::WhatsAppTextContent> WhatsAppTextContent;
  std::optional<channel::whatsapp::WhatsAppImageContent> WhatsAppImageContent;
  std::optional<channel::whatsapp::WhatsAppVideoContent> WhatsAppVideoContent;
  std::optional<channel::whatsapp::WhatsAppAudioContent> WhatsAppAudioContent;
  std::optional<channel::whatsapp::WhatsAppDocumentContent> WhatsAppDocumentContent;
  std::optional<channel::whatsapp::WhatsAppStickerContent> WhatsAppStickerContent;
  std::optional<channel::whatsapp::WhatsAppLocationContent> WhatsAppLocationContent;
  std::optional<channel::whatsapp::WhatsAppContactContent> WhatsAppContactContent;
  std::optional<channel::whatsapp::WhatsAppPollContent> WhatsAppPollContent;
  std::optional<channel::whatsapp::WhatsAppReactionContent> WhatsAppReactionContent;
  // The one content type here from channel::gateway. Its key is InternalTextContent with a capital
  // I, like the platform data keys and unlike whatsAppTextContent.
  std::optional<channel::gateway::InternalTextContent> InternalTextContent;

  // Describes the record by member pointers, so no instance is needed to read the names and keys.
  // Each entry's name equals its member's name, and the entries stand in declaration order. A
  // wrong pointer in an entry would still compile, since any member of the struct is accepted
  // there; when copying an entry, change name, key and member together.
  static constexpr auto Fields() {
    using base::json::Field;
    using base::json::Omit;
    using R = EventPayloads;
    // The member pointers have different types, so the entries go into a tuple and not an array.
    // Designated initializers must follow the declaration order of Field's members, hence name,
    // key, member, omit throughout. All entries carry Omit::kEmpty, so one without it would be the
    // odd one out.
    return std::tuple{
        Field{.name = "ChannelConnected",
              .key = "channelConnected",
              .member = &R::ChannelConnected,
              .omit = Omit::kEmpty},
        Field{.name = "ChannelDisconnected",
              .key = "channelDisconnected",
              .member = &R::ChannelDisconnected,
              .omit = Omit::kEmpty},
        Field{.name = "ChannelLoggedOut",
              .key = "channelLoggedOut",
              .member = &R::ChannelLoggedOut,
              .omit = Omit::kEmpty},
        Field{.name = "MessageReceived", .key = "messageReceived", .member = &R::MessageReceived, .omit = Omit::kEmpty},
        Field{.name = "MessageDelivered",
              .key = "messageDelivered",
              .member = &R::MessageDelivered,
              .omit = Omit::kEmpty},
        Field{.name = "MessageSeen", .key = "messageSeen", .member = &R::MessageSeen, .omit = Omit::kEmpty},
        Field{.name = "SpecialPlatformEvent",
              .key = "specialPlatformEvent",
              .member = &R::SpecialPlatformEvent,
              .omit = Omit::kEmpty},
        Field{.name = "PresenceUpdated", .key = "presenceUpdated", .member = &R::PresenceUpdated, .omit = Omit::kEmpty},
        Field{.name = "ChatPresenceUpdated",
              .key = "chatPresenceUpdated",
              .member = &R::ChatPresenceUpdated,
              .omit = Omit::kEmpty},
        Field{.name = "RemoteUpdated", .key = "remoteUpdated", .member = &R::RemoteUpdated, .omit = Omit::kEmpty},
        Field{.name = "SyncStarted", .key = "syncStarted", .member = &R::SyncStarted, .omit = Omit::kEmpty},
        Field{.name = "SyncProgress", .key = "syncProgress", .member = &R::SyncProgress, .omit = Omit::kEmpty},
        Field{.name = "SyncCompleted", .key = "syncCompleted", .member = &R::SyncCompleted, .omit = Omit::kEmpty},
        Field{.name = "ChannelEvent", .key = "channelEvent", .member = &R::ChannelEvent, .omit = Omit::kEmpty},
        Field{.name = "MessageSent", .key = "messageSent", .member = &R::MessageSent, .omit = Omit::kEmpty},
        Field{.name = "MessageEdited", .key = "messageEdited", .member = &R::MessageEdited, .omit = Omit::kEmpty},
        Field{.name = "MessageDeleted", .key = "messageDeleted", .member = &R::MessageDeleted, .omit = Omit::kEmpty},
        Field{.name = "RemotePinned", .key = "remotePinned", .member = &R::RemotePinned, .omit = Omit::kEmpty},
        Field{.name = "RemoteUnpinned", .key = "remoteUnpinned", .member = &R::RemoteUnpinned, .omit = Omit::kEmpty},
        Field{.name = "RemoteArchived", .key = "remoteArchived", .member = &R::RemoteArchived, .omit = Omit::kEmpty},
        Field{.name = "RemoteUnarchived",
              .key = "remoteUnarchived",
              .member = &R::RemoteUnarchived,
              .omit = Omit::kEmpty},
        Field{.name = "RemoteMuted", .key = "remoteMuted", .member = &R::RemoteMuted, .omit = Omit::kEmpty},
        Field{.name = "RemoteUnmuted", .key = "remoteUnmuted", .member = &R::RemoteUnmuted, .omit = Omit::kEmpty},
        Field{.name = "RemoteMarkedUnread",
              .key = "remoteMarkedUnread",
              .member = &R::RemoteMarkedUnread,
              .omit = Omit::kEmpty},
        Field{.name = "RemoteChatSeen", .key = "remoteChatSeen", .member = &R::RemoteChatSeen, .omit = Omit::kEmpty},
        Field{.name = "RemoteCreated", .key = "remoteCreated", .member = &R::RemoteCreated, .omit = Omit::kEmpty},
        Field{.name = "RemoteDeleted", .key = "remoteDeleted", .member = &R::RemoteDeleted, .omit = Omit::kEmpty},
        Field{.name = "RemotesSynced", .key = "remotesSynced", .member = &R::RemotesSynced, .omit = Omit::kEmpty},
        Field{.name = "MessagesSynced", .key = "messagesSynced", .member = &R::MessagesSynced, .omit = Omit::kEmpty},
        Field{.name = "MembershipAdded", .key = "membershipAdded", .member = &R::MembershipAdded, .omit = Omit::kEmpty},
        Field{.name = "MembershipRemoved",
              .key = "membershipRemoved",
              .member = &R::MembershipRemoved,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppChannelMessageReceivedPlatformData",
              .key = "WhatsAppChannelMessageReceivedPlatformData",
              .member = &R::WhatsAppChannelMessageReceivedPlatformData,
              .omit = Omit::kEmpty},
        Field{.name = "InternalChannelMessageReceivedPlatformData",
              .key = "InternalChannelMessageReceivedPlatformData",
              .member = &R::InternalChannelMessageReceivedPlatformData,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppChannelMessageSentPlatformData",
              .key = "WhatsAppChannelMessageSentPlatformData",
              .member = &R::WhatsAppChannelMessageSentPlatformData,
              .omit = Omit::kEmpty},
        Field{.name = "InternalChannelMessageSentPlatformData",
              .key = "InternalChannelMessageSentPlatformData",
              .member = &R::InternalChannelMessageSentPlatformData,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppQRCodeUpdated",
              .key = "whatsAppQRCodeUpdated",
              .member = &R::WhatsAppQRCodeUpdated,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppCredentials",
              .key = "whatsAppCredentials",
              .member = &R::WhatsAppCredentials,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppTextContent",
              .key = "whatsAppTextContent",
              .member = &R::WhatsAppTextContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppImageContent",
              .key = "whatsAppImageContent",
              .member = &R::WhatsAppImageContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppVideoContent",
              .key = "whatsAppVideoContent",
              .member = &R::WhatsAppVideoContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppAudioContent",
              .key = "whatsAppAudioContent",
              .member = &R::WhatsAppAudioContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppDocumentContent",
              .key = "whatsAppDocumentContent",
              .member = &R::WhatsAppDocumentContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppStickerContent",
              .key = "whatsAppStickerContent",
              .member = &R::WhatsAppStickerContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppLocationContent",
              .key = "whatsAppLocationContent",
              .member = &R::WhatsAppLocationContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppContactContent",
              .key = "whatsAppContactContent",
              .member = &R::WhatsAppContactContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppPollContent",
              .key = "whatsAppPollContent",
              .member = &R::WhatsAppPollContent,
              .omit = Omit::kEmpty},
        Field{.name = "WhatsAppReactionContent",
              .key = "whatsAppReactionContent",
              .member = &R::WhatsAppReactionContent,
              .omit = Omit::kEmpty},
        Field{.name = "InternalTextContent",
              .key = "InternalTextContent",
              .member = &R::InternalTextContent,
              .omit = Omit::kEmpty},
    };
  }
};

}  // namespace tolm::gateway::shared::controllers
