// The channel service's own payload records. Each declares its JSON members once, in key order; members marked
// kEmpty are left out when empty. The rule "required" is declarative only: nothing on the event path checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/contracts/enums.h"

namespace tolm::gateway::channel::events {

namespace detail {
using base::json::Field;
using base::json::Omit;
// Goes into a field's rules slot. It labels the descriptor and leaves the key and the member's
// value untouched.
inline constexpr std::string_view kRequired = "required";
}  // namespace detail

// A channel was built.
struct ChannelCreatedPayload {
  // Every record here starts with the channel's id. The braces value-initialise the member, so a
  // default-built record holds no indeterminate data.
  base::Uuid ChannelID{};
  std::string Name{};
  contracts::ChannelKind Platform{};
  // The record is an aggregate, so designated initialisers must name members in declaration order.
  // Reordering members can break the code that builds it.
  std::string OwnerID{};

  // Describes the JSON form without needing an instance: each Field ties a key to a pointer to
  // member, through which generic code can read or write any record of this type. The return type
  // is deduced, so the body has to stay in the header. The using lines sit inside the function to
  // keep R and the detail names out of the surrounding scope.
  static constexpr auto Fields() {
    using R = ChannelCreatedPayload;
    using namespace detail;
    // A tuple rather than an array, because each Field's type is deduced from its member pointer
    // and so differs with the member's type. The result is an object with the keys channelId,
    // name, platform and ownerId.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "Name", .key = "name", .member = &R::Name},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// A connect or restart began.
struct ChannelConnectingPayload {
  // Only ids travel here; name and platform appear in the creation payload but not in this one.
  base::Uuid ChannelID{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelConnectingPayload;
    using namespace detail;
    // The `key` text is what goes on the wire, while `name` repeats the C++ member. Renaming the
    // member need not change the key, but changing the key changes the stored event's format.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// The channel's stored state became connected. The wire contract has a record of the same name with other
// members; the two are distinct types.
struct ChannelConnectedPayload {
  base::Uuid ChannelID{};
  // A different value from OwnerID below, with its own key ownerRemoteId. Both are plain strings,
  // so swapping them would compile without complaint.
  std::string OwnerRemoteID{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelConnectedPayload;
    using namespace detail;
    // No field is marked kEmpty, so an empty OwnerRemoteID still appears as a key instead of
    // vanishing.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "OwnerRemoteID", .key = "ownerRemoteId", .member = &R::OwnerRemoteID},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// The channel's stored state became disconnected; distinct from the wire record of the same name.
struct ChannelDisconnectedPayload {
  // Same two members as the connecting and deleted payloads. The JSON alone cannot tell these
  // three apart; the event name has to.
  base::Uuid ChannelID{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelDisconnectedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// The channel was deleted.
struct ChannelDeletedPayload {
  base::Uuid ChannelID{};
  std::string OwnerID{};

  // The descriptors must point into this record. Copying the function from a sibling without
  // changing R would yield member pointers of the wrong class.
  static constexpr auto Fields() {
    using R = ChannelDeletedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// The platform finished its synchronisation.
struct ChannelGatewaySyncCompletePayload {
  base::Uuid ChannelID{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelGatewaySyncCompletePayload;
    using namespace detail;
    // The same two keys as the plain channel payloads; the rule adds a label and does not alter
    // the JSON.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// Progress of the history transfer.
struct ChannelGatewayHistorySyncPayload {
  base::Uuid ChannelID{};
  std::string OwnerID{};
  // The member has the same name as its type, so the type must stay qualified with contracts::.
  contracts::HistorySyncType HistorySyncType{};
  // Unsigned, but not limited to 100 by the type. Nothing in this record clamps it.
  uint32_t Percent = 0;

  static constexpr auto Fields() {
    using R = ChannelGatewayHistorySyncPayload;
    using namespace detail;
    // Percent has neither a rule nor an omit mark, so the start of a transfer is still written as
    // "percent":0.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
        Field{.name = "HistorySyncType", .key = "historySyncType", .member = &R::HistorySyncType, .rules = kRequired},
        Field{.name = "Percent", .key = "percent", .member = &R::Percent},
    };
  }
};

// A chat's picture changed on the platform.
struct GatewayPictureChangedPayload {
  base::Uuid ChannelID{};
  // Identifies the chat whose picture changed. It is a string, unlike the channel's Uuid, so the
  // two cannot be swapped unnoticed.
  std::string RemoteID{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = GatewayPictureChangedPayload;
    using namespace detail;
    // Carries no picture data or address, only the ids; a consumer that needs the picture has to
    // get it elsewhere.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// The account's own message went out.
struct ChannelMessageSentPayload {
  base::Uuid ChannelID{};
  // One of two ids for the same message: this one is a string, InternalMessageID below is a Uuid.
  // Later edit and delete payloads carry only the string form, so that is the one to correlate by.
  std::string MessageID{};
  base::Uuid InternalMessageID{};
  std::string RemoteID{};
  std::string SenderID{};
  // Not marked as required or omitted when empty: false is a meaningful answer and is written as
  // "isGroup":false.
  bool IsGroup = false;
  // A bare integer next to two base::Time members. It is a separate key, so setting OccurredAt
  // does not fill it.
  int64_t Timestamp = 0;
  base::Time OccurredAt{};
  base::Time ObservedAt{};
  contracts::MessageType MessageType{};
  // Raw JSON, embedded as a nested value instead of a quoted string. Its shape is not described by
  // this record; MessageType travels alongside it.
  base::json::RawJson Content{};
  contracts::ChannelKind Platform{};
  base::json::RawJson PlatformData{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMessageSentPayload;
    using namespace detail;
    // Of these fourteen keys only content and platformData can be missing from the output. A
    // reader must accept their absence.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = kRequired},
        Field{.name = "InternalMessageID", .key = "internalMessageId", .member = &R::InternalMessageID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "SenderID", .key = "senderId", .member = &R::SenderID, .rules = kRequired},
        Field{.name = "IsGroup", .key = "isGroup", .member = &R::IsGroup},
        Field{.name = "Timestamp", .key = "timestamp", .member = &R::Timestamp, .rules = kRequired},
        Field{.name = "OccurredAt", .key = "occurredAt", .member = &R::OccurredAt, .rules = kRequired},
        Field{.name = "ObservedAt", .key = "observedAt", .member = &R::ObservedAt, .rules = kRequired},
        Field{.name = "MessageType", .key = "messageType", .member = &R::MessageType, .rules = kRequired},
        Field{.name = "Content", .key = "content", .member = &R::Content, .omit = Omit::kEmpty},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "PlatformData", .key = "platformData", .member = &R::PlatformData, .omit = Omit::kEmpty},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// `Timestamp` is the Unix second of the edit.
struct ChannelMessageEditedPayload {
  // Compared with the sent payload, this one has no internal id, group flag, OccurredAt,
  // ObservedAt or platform data.
  base::Uuid ChannelID{};
  std::string MessageID{};
  std::string RemoteID{};
  std::string SenderID{};
  int64_t Timestamp = 0;
  contracts::MessageType MessageType{};
  base::json::RawJson Content{};
  contracts::ChannelKind Platform{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMessageEditedPayload;
    using namespace detail;
    // Content is omitted when empty, so an edit event can arrive without the new content even
    // though messageType is present.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "SenderID", .key = "senderId", .member = &R::SenderID, .rules = kRequired},
        Field{.name = "Timestamp", .key = "timestamp", .member = &R::Timestamp, .rules = kRequired},
        Field{.name = "MessageType", .key = "messageType", .member = &R::MessageType, .rules = kRequired},
        Field{.name = "Content", .key = "content", .member = &R::Content, .omit = Omit::kEmpty},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// A message was deleted for everyone.
struct ChannelMessageDeletedPayload {
  // Carries neither sender, time nor content; a consumer has only the ids and the platform to find
  // the message.
  base::Uuid ChannelID{};
  std::string MessageID{};
  std::string RemoteID{};
  contracts::ChannelKind Platform{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMessageDeletedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// No producer builds it today; its consumers are registered all the same.
struct ChannelRemoteCreatedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  // Written under the key remoteType, while the update payload below writes the same ContactKind
  // under type. The two payloads cannot share one reader.
  contracts::ContactKind RemoteType{};
  std::string OwnerID{};
  contracts::ChannelKind Platform{};

  static constexpr auto Fields() {
    using R = ChannelRemoteCreatedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "RemoteType", .key = "remoteType", .member = &R::RemoteType},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform},
    };
  }
};

// Name and type of a chat as the platform reports them.
struct ChannelRemoteUpdatedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  contracts::ContactKind Type{};
  std::string Name{};
  // An unset optional leaves the key out, so a missing description means that none was supplied
  // with this update, not that it was cleared.
  std::optional<std::string> Description{};
  // Time of observation, carried in the payload itself so that it stays available when the event
  // is handled later.
  base::Time ObservedAt{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteUpdatedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "Type", .key = "type", .member = &R::Type, .rules = kRequired},
        Field{.name = "Name", .key = "name", .member = &R::Name, .rules = kRequired},
        Field{.name = "Description", .key = "description", .member = &R::Description, .omit = Omit::kEmpty},
        Field{.name = "ObservedAt", .key = "observedAt", .member = &R::ObservedAt, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// `MutedUntil` is absent for a mute without end.
struct ChannelRemoteMutedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  base::Time At{};
  // Being optional, it needs no sentinel date for an endless mute. At is the event's own time and
  // not the end of the mute.
  std::optional<base::Time> MutedUntil{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteMutedPayload;
    using namespace detail;
    // With MutedUntil unset the object has four keys: channelId, remoteId, at and ownerId. That
    // equals the unmute payload's layout, so a reader must not infer mute or unmute from the keys.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "MutedUntil", .key = "mutedUntil", .member = &R::MutedUntil, .omit = Omit::kEmpty},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// `LastReadMessageID` is the platform id of the last message read, when known.
struct ChannelRemoteChatSeenPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  base::Time At{};
  // Unset leaves lastReadMessageId out of the JSON; the event then says the chat was seen without
  // saying up to which message.
  std::optional<std::string> LastReadMessageID{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteChatSeenPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "LastReadMessageID", .key = "lastReadMessageId", .member = &R::LastReadMessageID, .omit = Omit::kEmpty},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// Six records share one layout; they stay distinct because the payload type is chosen per event name.
struct ChannelRemotePinnedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  // When the change took place, under the short key "at". The record has no flag for the new
  // state, because the event name expresses it.
  base::Time At{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemotePinnedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// The counterpart of the pinned payload with identical keys; merging the two would take away the
// type difference that selection by event name depends on.
struct ChannelRemoteUnpinnedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  base::Time At{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteUnpinnedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// Shares no base with its siblings, so a member added to one of the six has to be added to the
// others by hand if the layouts are to remain equal.
struct ChannelRemoteArchivedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  base::Time At{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteArchivedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// A new member needs both a declaration and an entry in Fields(); with the declaration alone it
// compiles but is not described for JSON.
struct ChannelRemoteUnarchivedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  base::Time At{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteUnarchivedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// Unlike the mute payload it has no end time, since lifting a mute needs only the moment it
// happened.
struct ChannelRemoteUnmutedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  base::Time At{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteUnmutedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};

// The opposite of the chat-seen payload, yet it names no message: the mark applies to the chat as
// a whole.
struct ChannelRemoteMarkedAsUnreadPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  base::Time At{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteMarkedAsUnreadPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID},
        Field{.name = "At", .key = "at", .member = &R::At},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID},
    };
  }
};
}  // namespace tolm::gateway::channel::events
