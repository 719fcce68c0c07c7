// The payload records shared with the daemon. Each declares its JSON members once, in wire order; that table
// drives encoding, decoding and validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/raw.h"
#include "base/json/record.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/contracts/enums.h"

namespace tolm::gateway::contracts {

namespace detail {
using base::json::Field;
using base::json::Omit;
// Rule text shared by the tables below. The contract test compares a field's whole rule string
// with this word, so a field that combined it with another rule would no longer count as required
// there.
inline constexpr std::string_view kRequired = "required";
}  // namespace detail

// None of the records here has a constructor, so they are filled with designated initializers,
// which C++ accepts only in declaration order. Moving a member can therefore break the code that
// builds the record.
struct ChannelSyncStartedPayload {
  // The `{}` gives the member a defined starting value, so an initializer list may leave it out
  // and a decoder can begin with an empty record.
  base::Uuid ChannelID{};
  std::string OwnerID{};
  // Goes out as UTC text, not as a number: Unix second 1700000000 is written as
  // "2023-11-14T22:13:20Z", with no fraction for a whole second.
  base::Time StartedAt{};

  // Static, so the table can be walked without a record at hand. The entries hold pointers to
  // members of different types, which is why they sit in a tuple with a deduced return type and
  // not in an array.
  static constexpr auto Fields() {
    using R = ChannelSyncStartedPayload;
    using namespace detail;
    // Here `name` is the C++ member and `key` its JSON spelling. Moving an entry changes the bytes
    // sent, while moving only the member does not. A member without an entry still compiles but is
    // missing from the JSON.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
        Field{.name = "StartedAt", .key = "startedAt", .member = &R::StartedAt, .rules = kRequired},
    };
  }
};

// Carries the same ChannelID and OwnerID pair as the started and completed records, and puts them
// first in the same order.
struct ChannelSyncProgressPayload {
  base::Uuid ChannelID{};
  std::string OwnerID{};
  // The type is qualified because the member has the same name; a bare HistorySyncType would
  // change its meaning inside the class, which C++ does not allow.
  contracts::HistorySyncType HistorySyncType{};
  // No omit setting applies to it, so 0 is still written, as "percent":0.
  int32_t Percent = 0;  // the platform's figure, 0 when it gives none

  static constexpr auto Fields() {
    using R = ChannelSyncProgressPayload;
    using namespace detail;
    // Nothing in the table ties historySyncType to HistorySyncTypeValues; the rule asks for a
    // value, not for a listed one.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
        Field{.name = "HistorySyncType", .key = "historySyncType", .member = &R::HistorySyncType,
              .rules = kRequired},
        Field{.name = "Percent", .key = "percent", .member = &R::Percent, .rules = kRequired},
    };
  }
};

// Has the shape of the started record with another time key. No payload names its own kind in the
// JSON, so whoever decodes one must already know which record type to use.
struct ChannelSyncCompletedPayload {
  base::Uuid ChannelID{};
  std::string OwnerID{};
  // Part of a second is kept when there is one: half a second past 22:13:21 is written as
  // "2023-11-14T22:13:21.5Z".
  base::Time CompletedAt{};

  static constexpr auto Fields() {
    using R = ChannelSyncCompletedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
        Field{.name = "CompletedAt", .key = "completedAt", .member = &R::CompletedAt, .rules = kRequired},
    };
  }
};

// The platform connection of a channel came up. Distinct from the channel service's record of the same name.
struct ChannelConnectedPayload {
  base::Uuid ChannelID{};
  // Plain text like ChannelKind, which is the same type; PlatformWhatsApp fits here without
  // conversion.
  std::string Platform{};
  // Holds text that is already JSON. It goes out as a nested value, not as a quoted string, so
  // whoever fills it must supply well-formed JSON.
  base::json::RawJson PlatformData{};
  // Comes last here, after the platform data, whereas the sync records put it second.
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelConnectedPayload;
    using namespace detail;
    // With no platform data the key disappears altogether, and "ownerId" follows "platform"
    // directly. Readers must accept both forms.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "PlatformData", .key = "platformData", .member = &R::PlatformData, .omit = Omit::kEmpty},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// The platform connection of a channel went down. Same members as ChannelConnectedPayload.
struct ChannelDisconnectedPayload {
  // With equal values this record and ChannelConnectedPayload give identical JSON, so the text
  // alone cannot tell whether the connection came up or went down.
  base::Uuid ChannelID{};
  std::string Platform{};
  base::json::RawJson PlatformData{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelDisconnectedPayload;
    using namespace detail;
    // Keys and order match the connected record's table; a change to one table alone would make
    // the two forms drift apart.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "PlatformData", .key = "platformData", .member = &R::PlatformData, .omit = Omit::kEmpty},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

struct ChannelLoggedOutPayload {
  base::Uuid ChannelID{};
  // Free text: it has no alias or value table among the shared enumerations, so a reader cannot
  // count on a fixed set.
  std::string Reason{};  // text name of the platform's logout reason
  std::string Platform{};
  base::json::RawJson PlatformData{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelLoggedOutPayload;
    using namespace detail;
    // The connected record's table with "reason" added between "channelId" and "platform".
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "Reason", .key = "reason", .member = &R::Reason, .rules = kRequired},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "PlatformData", .key = "platformData", .member = &R::PlatformData, .omit = Omit::kEmpty},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// A batch of history messages was stored: items handled and items newly stored.
struct ChannelMessagesSyncedPayload {
  base::Uuid ChannelID{};
  std::string OwnerID{};
  // Counts everything handled, including what was already stored: a Total of 120 with an Inserted
  // of 7 means that 113 items added nothing new.
  int32_t Total = 0;
  // Nothing in the record holds this at or below Total; the producer has to keep the two counts
  // consistent.
  int32_t Inserted = 0;

  static constexpr auto Fields() {
    using R = ChannelMessagesSyncedPayload;
    using namespace detail;
    // Neither count has an omit setting, so a batch that stored nothing new still reports
    // "inserted":0 and does not lose the key.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
        Field{.name = "Total", .key = "total", .member = &R::Total, .rules = kRequired},
        Field{.name = "Inserted", .key = "inserted", .member = &R::Inserted, .rules = kRequired},
    };
  }
};

// The contact snapshot was stored. Same members as ChannelMessagesSyncedPayload.
struct ChannelRemotesSyncedPayload {
  // Equal values give the same JSON as the messages record, so here too the record type must be
  // known from elsewhere.
  base::Uuid ChannelID{};
  std::string OwnerID{};
  int32_t Total = 0;
  int32_t Inserted = 0;

  static constexpr auto Fields() {
    using R = ChannelRemotesSyncedPayload;
    using namespace detail;
    // Must stay key for key the same as the messages table for the two records to keep one form.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
        Field{.name = "Total", .key = "total", .member = &R::Total, .rules = kRequired},
        Field{.name = "Inserted", .key = "inserted", .member = &R::Inserted, .rules = kRequired},
    };
  }
};

struct ChannelRemoteDeletedPayload {
  base::Uuid ChannelID{};
  // Full platform address with its suffix, such as "@s.whatsapp.net" for a user or "@g.us" for a
  // group, not a bare number.
  std::string RemoteID{};
  // The JSON key is just "at", unlike the longer time keys of the neighbouring records.
  base::Time At{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelRemoteDeletedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "At", .key = "at", .member = &R::At, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

struct ChannelPresenceUpdatedPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};  // contact address without a device part
  // Has no required rule, since false is a meaningful answer. The key is written either way,
  // because leaving out the rule is not the same as setting an omit.
  bool Unavailable = false;
  // Optional, so that "not reported" stays distinct from a real time. Unset, the key is left out
  // of the JSON; set, it is a bare integer such as 1699999000.
  std::optional<int64_t> LastSeen{};  // Unix seconds, when the platform reports one
  base::Time ObservedAt{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelPresenceUpdatedPayload;
    using namespace detail;
    // The two times use different forms: "lastSeen" is a number of seconds and "observedAt" is UTC
    // text.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "Unavailable", .key = "unavailable", .member = &R::Unavailable},
        Field{.name = "LastSeen", .key = "lastSeen", .member = &R::LastSeen, .omit = Omit::kEmpty},
        Field{.name = "ObservedAt", .key = "observedAt", .member = &R::ObservedAt, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

struct ChannelChatPresenceUpdatedPayload {
  base::Uuid ChannelID{};
  // In a group this is the group's address while SenderID names the member who is typing or
  // recording, so the two must not be swapped.
  std::string ChatID{};
  std::string SenderID{};
  // Expects the lower case spellings of ChatPresenceType; the upper case PresenceType constants
  // would compile here as well.
  ChatPresenceType State{};  // the platform's chat-state name as received
  base::Time ObservedAt{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelChatPresenceUpdatedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "ChatID", .key = "chatId", .member = &R::ChatID, .rules = kRequired},
        Field{.name = "SenderID", .key = "senderId", .member = &R::SenderID, .rules = kRequired},
        Field{.name = "State", .key = "state", .member = &R::State, .rules = kRequired},
        Field{.name = "ObservedAt", .key = "observedAt", .member = &R::ObservedAt, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

struct ChannelMembershipAddedPayload {
  base::Uuid ChannelID{};
  std::string GroupID{};
  std::string MemberID{};
  // False is an ordinary value, so the table gives it no required rule and no omit;
  // "isAdmin":false is written out.
  bool IsAdmin = false;
  base::Time JoinedAt{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMembershipAddedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "GroupID", .key = "groupId", .member = &R::GroupID, .rules = kRequired},
        Field{.name = "MemberID", .key = "memberId", .member = &R::MemberID, .rules = kRequired},
        Field{.name = "IsAdmin", .key = "isAdmin", .member = &R::IsAdmin},
        Field{.name = "JoinedAt", .key = "joinedAt", .member = &R::JoinedAt, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// Differs from the added record in having no admin flag and in naming its time "removedAt".
struct ChannelMembershipRemovedPayload {
  base::Uuid ChannelID{};
  std::string GroupID{};
  std::string MemberID{};
  base::Time RemovedAt{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMembershipRemovedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "GroupID", .key = "groupId", .member = &R::GroupID, .rules = kRequired},
        Field{.name = "MemberID", .key = "memberId", .member = &R::MemberID, .rules = kRequired},
        Field{.name = "RemovedAt", .key = "removedAt", .member = &R::RemovedAt, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// A platform event without a record of its own (today only the pairing QR code). `Payload` is always written,
// as null when nothing is held.
struct ChannelSpecialPlatformEventReceivedPayload {
  base::Uuid ChannelID{};
  // Full event name, while EventType holds the short form: "channel.gateway.qr_code_updated" goes
  // with "qr_code_updated". Nothing derives one from the other, so the producer sets both.
  std::string EventName{};
  SpecialPlatformEventType EventType{};
  std::string Platform{};
  // The only raw JSON member here that is required and has no omit setting, unlike PlatformData
  // and Content, whose keys vanish when empty.
  base::json::RawJson Payload{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelSpecialPlatformEventReceivedPayload;
    using namespace detail;
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "EventName", .key = "eventName", .member = &R::EventName, .rules = kRequired},
        Field{.name = "EventType", .key = "eventType", .member = &R::EventType, .rules = kRequired},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "Payload", .key = "payload", .member = &R::Payload, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// Receipts: the recipient's device got the messages. A list never set is written as null.
struct ChannelMessageDeliveredPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  std::string SenderID{};
  // Three states reach the wire: unset gives null, an empty list gives [], and a filled list gives
  // its strings in order. Adding an omit setting would lose the difference between the first two.
  std::optional<std::vector<std::string>> MessageIDs{};
  // Written as a bare integer, not as the UTC text that base::Time members produce.
  int64_t Timestamp = 0;  // Unix seconds
  std::string Platform{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMessageDeliveredPayload;
    using namespace detail;
    // The required rule does not stop the encoder: a record with no list is still written, with
    // "messageIds":null.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "SenderID", .key = "senderId", .member = &R::SenderID, .rules = kRequired},
        Field{.name = "MessageIDs", .key = "messageIds", .member = &R::MessageIDs, .rules = kRequired},
        Field{.name = "Timestamp", .key = "timestamp", .member = &R::Timestamp, .rules = kRequired},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// Receipts: messages were read or played; `Self` when another device of the account itself read them.
struct ChannelMessageSeenPayload {
  base::Uuid ChannelID{};
  std::string RemoteID{};
  std::string SenderID{};
  std::optional<std::vector<std::string>> MessageIDs{};
  int64_t Timestamp = 0;  // Unix seconds
  // False is the usual value for another person's receipt, so the field has no required rule, yet
  // its key is still written.
  bool Self = false;
  std::string Platform{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMessageSeenPayload;
    using namespace detail;
    // The delivered table with "self" added after "timestamp"; the other keys and their order are
    // the same.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "SenderID", .key = "senderId", .member = &R::SenderID, .rules = kRequired},
        Field{.name = "MessageIDs", .key = "messageIds", .member = &R::MessageIDs, .rules = kRequired},
        Field{.name = "Timestamp", .key = "timestamp", .member = &R::Timestamp, .rules = kRequired},
        Field{.name = "Self", .key = "self", .member = &R::Self},
        Field{.name = "Platform", .key = "platform", .member = &R::Platform, .rules = kRequired},
        Field{.name = "OwnerID", .key = "ownerId", .member = &R::OwnerID, .rules = kRequired},
    };
  }
};

// A message arrived, or the gateway's own message was sent (`FromMe`).
struct ChannelMessageReceivedPayload {
  base::Uuid ChannelID{};
  std::string MessageID{};         // the platform's identifier
  // Text, because the platform chooses its form; only InternalMessageID is a UUID.
  base::Uuid InternalMessageID{};  // the gateway's own, random version 4
  std::string RemoteID{};          // the chat
  std::string SenderID{};
  bool FromMe = false;
  MessageAuthor Author{};
  bool IsGroup = false;
  // Nothing here derives this from OccurredAt or the other way round, so the producer must set
  // both from one instant: 1700000000 goes with "2023-11-14T22:13:20Z".
  int64_t Timestamp = 0;    // Unix seconds
  base::Time OccurredAt{};  // the same instant as Timestamp
  // Kept apart from OccurredAt because a message can be seen later than it happened.
  base::Time ObservedAt{};
  // Qualified for the same reason as HistorySyncType above: member and type share a name.
  contracts::MessageType MessageType{};
  // May be empty, in which case the "content" key is left out and MessageType is still sent.
  base::json::RawJson Content{};
  std::string Platform{};
  base::json::RawJson PlatformData{};
  std::string OwnerID{};

  static constexpr auto Fields() {
    using R = ChannelMessageReceivedPayload;
    using namespace detail;
    // FromMe and IsGroup lack the required rule because false is valid for them; Content and
    // PlatformData lack it because they may be absent.
    return std::tuple{
        Field{.name = "ChannelID", .key = "channelId", .member = &R::ChannelID, .rules = kRequired},
        Field{.name = "MessageID", .key = "messageId", .member = &R::MessageID, .rules = kRequired},
        Field{.name = "InternalMessageID", .key = "internalMessageId", .member = &R::InternalMessageID,
              .rules = kRequired},
        Field{.name = "RemoteID", .key = "remoteId", .member = &R::RemoteID, .rules = kRequired},
        Field{.name = "SenderID", .key = "senderId", .member = &R::SenderID, .rules = kRequired},
        Field{.name = "FromMe", .key = "fromMe", .member = &R::FromMe},
        Field{.name = "Author", .key = "author", .member = &R::Author, .rules = kRequired},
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

}  // namespace tolm::gateway::contracts
