/*
 * Pins the JSON form of the payload records byte by byte. Goldens lists sample values with their
 * expected text, and Row wraps each in two callbacks that hide the record type, so one loop can
 * run them all. The first test encodes each sample and compares the text; the second decodes the
 * expected text, encodes the result and compares again. The last test walks two field tables
 * without a record and checks where the required rule sits. A renamed or moved key makes its rows
 * fail until their text is changed too.
 */
#include "gateway/contracts/payloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace tolm::gateway::contracts {
namespace {

// Parse may fail and its result is dereferenced at once, so a replacement literal must be a
// well-formed UUID.
const base::Uuid kChannel = *base::Uuid::Parse("3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
// Differs from kChannel so that a table entry pointing at the wrong UUID member shows up in the
// output. Its third group starts with 4, as in a version 4 UUID.
const base::Uuid kInternal = *base::Uuid::Parse("0b7e4f52-8a1c-4d9e-b3f6-2a5c8e1d4b70");
// Kept as text and not parsed, because OwnerID is a std::string in the records even though the
// sample looks like a UUID.
const std::string kOwner = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
// A whole second, which shows that no fraction is written. The message rows use the same number as
// their integer Timestamp, so "timestamp" and "occurredAt" name one instant.
const base::Time kAt = base::Time::Unix(1700000000);                 // 2023-11-14T22:13:20Z
// The second argument is in nanoseconds: 500000000 is half a second, written as ".5" without
// trailing zeros. Being 1.5 seconds after kAt, it also reveals a mix-up between the observed and
// occurred times.
const base::Time kObserved = base::Time::Unix(1700000001, 500000000);  // 2023-11-14T22:13:21.5Z

// One record value and the exact bytes it must write; the bytes must also read back into an equal value.
struct Golden {
  // Appears in failure output through SCOPED_TRACE, so it should tell apart two rows of the same
  // record type.
  std::string name;
  // Takes no argument, because the sample value is stored inside the callback. That lets rows of
  // different record types share one vector.
  std::function<base::Result<std::string>()> write;
  // Returns encoded text and not a record, since a record type could not appear in this common
  // signature.
  std::function<base::Result<std::string>()> roundTrip;
  // Serves both as the expected output and as the input for decoding, so it must be exactly what
  // the encoder writes, key order and escapes included.
  std::string json;
};

// T is deduced from the sample, so a row needs no explicit type. It must be copyable, since
// std::function requires that of what it stores, and it must start out from `T{}`.
template <class T>
Golden Row(std::string name, T value, std::string json) {
  // The elements of a braced list are evaluated from left to right, so the round trip callback has
  // copied `json` before the last element moves from it. Putting the moved string ahead of the
  // callback would leave the callback a moved-from string.
  return Golden{
      std::move(name), [value] { return base::json::Marshal(value); },
      [json] () -> base::Result<std::string> {
        // Begins with default values, so a key the decoder skips leaves a default behind, and that
        // shows in the second encoding whenever the sample held something else.
        T back{};
        // Passes the decoding error on, so the test prints the real cause and not a text mismatch
        // from a half-filled record.
        if (auto s = base::json::Unmarshal(json, back); !s) return base::Fail(s.error());
        // Compares through text, so the records need no equality operator. Only differences that
        // show in JSON can be noticed this way: the original spacing of a raw JSON member, for
        // instance, is already gone from the golden text.
        return base::json::Marshal(back);
      },
      std::move(json)};
}

// Has at least one row for each payload record. Presence, special event, seen and received have
// two, because part of their output depends on whether a value is set: "lastSeen" and "content"
// are present or left out, "payload" is an object or null, "messageIds" is null or []. Nothing
// forces a new record to be listed, so its row has to be added by hand.
std::vector<Golden> Goldens() {
  return {
      Row("sync started", ChannelSyncStartedPayload{.ChannelID = kChannel, .OwnerID = kOwner, .StartedAt = kAt},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","startedAt":"2023-11-14T22:13:20Z"})"),
      Row("sync progress",
          ChannelSyncProgressPayload{
              .ChannelID = kChannel, .OwnerID = kOwner, .HistorySyncType = HistorySyncTypeRecent, .Percent = 0},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","historySyncType":"recent","percent":0})"),
      Row("sync completed",
          ChannelSyncCompletedPayload{.ChannelID = kChannel, .OwnerID = kOwner, .CompletedAt = kObserved},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","completedAt":"2023-11-14T22:13:21.5Z"})"),
      Row("connected, no platform data",
          ChannelConnectedPayload{.ChannelID = kChannel, .Platform = PlatformWhatsApp, .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","platform":"WHATSAPP","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("disconnected, platform data compacted",
          ChannelDisconnectedPayload{.ChannelID = kChannel,
                                     .Platform = PlatformWhatsApp,
                                     .PlatformData = {R"({ "why" : "<net>" })"},
                                     .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","platform":"WHATSAPP","platformData":{"why":"\u003cnet\u003e"},"ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("logged out",
          ChannelLoggedOutPayload{
              .ChannelID = kChannel, .Reason = "LoggedOut", .Platform = PlatformWhatsApp, .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","reason":"LoggedOut","platform":"WHATSAPP","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("messages synced",
          ChannelMessagesSyncedPayload{.ChannelID = kChannel, .OwnerID = kOwner, .Total = 120, .Inserted = 7},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","total":120,"inserted":7})"),
      Row("remotes synced",
          ChannelRemotesSyncedPayload{.ChannelID = kChannel, .OwnerID = kOwner, .Total = 3, .Inserted = 0},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a","total":3,"inserted":0})"),
      Row("remote deleted",
          ChannelRemoteDeletedPayload{
              .ChannelID = kChannel, .RemoteID = "5511999990000@s.whatsapp.net", .At = kAt, .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","remoteId":"5511999990000@s.whatsapp.net","at":"2023-11-14T22:13:20Z","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("presence without last seen",
          ChannelPresenceUpdatedPayload{.ChannelID = kChannel,
                                        .RemoteID = "5511999990000@s.whatsapp.net",
                                        .Unavailable = false,
                                        .ObservedAt = kObserved,
                                        .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","remoteId":"5511999990000@s.whatsapp.net","unavailable":false,"observedAt":"2023-11-14T22:13:21.5Z","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("presence with last seen",
          ChannelPresenceUpdatedPayload{.ChannelID = kChannel,
                                        .RemoteID = "5511999990000@s.whatsapp.net",
                                        .Unavailable = true,
                                        .LastSeen = 1699999000,
                                        .ObservedAt = kObserved,
                                        .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","remoteId":"5511999990000@s.whatsapp.net","unavailable":true,"lastSeen":1699999000,"observedAt":"2023-11-14T22:13:21.5Z","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("chat presence",
          ChannelChatPresenceUpdatedPayload{.ChannelID = kChannel,
                                            .ChatID = "120363000000000000@g.us",
                                            .SenderID = "5511999990000@s.whatsapp.net",
                                            .State = ChatPresenceTypeComposing,
                                            .ObservedAt = kObserved,
                                            .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","chatId":"120363000000000000@g.us","senderId":"5511999990000@s.whatsapp.net","state":"composing","observedAt":"2023-11-14T22:13:21.5Z","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("membership added",
          ChannelMembershipAddedPayload{.ChannelID = kChannel,
                                        .GroupID = "120363000000000000@g.us",
                                        .MemberID = "5511999990000@s.whatsapp.net",
                                        .IsAdmin = false,
                                        .JoinedAt = kAt,
                                        .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","groupId":"120363000000000000@g.us","memberId":"5511999990000@s.whatsapp.net","isAdmin":false,"joinedAt":"2023-11-14T22:13:20Z","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("membership removed",
          ChannelMembershipRemovedPayload{.ChannelID = kChannel,
                                          .GroupID = "120363000000000000@g.us",
                                          .MemberID = "5511999990000@s.whatsapp.net",
                                          .RemovedAt = kAt,
                                          .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","groupId":"120363000000000000@g.us","memberId":"5511999990000@s.whatsapp.net","removedAt":"2023-11-14T22:13:20Z","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("special platform event with the QR record",
          ChannelSpecialPlatformEventReceivedPayload{.ChannelID = kChannel,
                                                     .EventName = "channel.gateway.qr_code_updated",
                                                     .EventType = "qr_code_updated",
                                                     .Platform = PlatformWhatsApp,
                                                     .Payload = {R"({"code": "2@abc,def"})"},
                                                     .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","eventName":"channel.gateway.qr_code_updated","eventType":"qr_code_updated","platform":"WHATSAPP","payload":{"code":"2@abc,def"},"ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("special platform event with an empty payload",
          ChannelSpecialPlatformEventReceivedPayload{.ChannelID = kChannel,
                                                     .EventName = "channel.gateway.qr_code_updated",
                                                     .EventType = "qr_code_updated",
                                                     .Platform = PlatformWhatsApp,
                                                     .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","eventName":"channel.gateway.qr_code_updated","eventType":"qr_code_updated","platform":"WHATSAPP","payload":null,"ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("delivered",
          ChannelMessageDeliveredPayload{.ChannelID = kChannel,
                                         .RemoteID = "5511999990000@s.whatsapp.net",
                                         .SenderID = "5511888880000@s.whatsapp.net",
                                         .MessageIDs = std::vector<std::string>{"3EB0A1", "3EB0A2"},
                                         .Timestamp = 1700000000,
                                         .Platform = PlatformWhatsApp,
                                         .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","remoteId":"5511999990000@s.whatsapp.net","senderId":"5511888880000@s.whatsapp.net","messageIds":["3EB0A1","3EB0A2"],"timestamp":1700000000,"platform":"WHATSAPP","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("seen, list never set",
          ChannelMessageSeenPayload{.ChannelID = kChannel,
                                    .RemoteID = "5511999990000@s.whatsapp.net",
                                    .SenderID = "5511888880000@s.whatsapp.net",
                                    .Timestamp = 1700000000,
                                    .Self = false,
                                    .Platform = PlatformWhatsApp,
                                    .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","remoteId":"5511999990000@s.whatsapp.net","senderId":"5511888880000@s.whatsapp.net","messageIds":null,"timestamp":1700000000,"self":false,"platform":"WHATSAPP","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("seen, empty list set",
          ChannelMessageSeenPayload{.ChannelID = kChannel,
                                    .RemoteID = "5511999990000@s.whatsapp.net",
                                    .SenderID = "5511999990000@s.whatsapp.net",
                                    .MessageIDs = std::vector<std::string>{},
                                    .Timestamp = 1700000000,
                                    .Self = true,
                                    .Platform = PlatformWhatsApp,
                                    .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","remoteId":"5511999990000@s.whatsapp.net","senderId":"5511999990000@s.whatsapp.net","messageIds":[],"timestamp":1700000000,"self":true,"platform":"WHATSAPP","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("message received with content and platform data",
          ChannelMessageReceivedPayload{
              .ChannelID = kChannel,
              .MessageID = "3EB0C0FFEE",
              .InternalMessageID = kInternal,
              .RemoteID = "5511999990000@s.whatsapp.net",
              .SenderID = "5511999990000@s.whatsapp.net",
              .FromMe = false,
              .Author = MessageAuthorHuman,
              .IsGroup = false,
              .Timestamp = 1700000000,
              .OccurredAt = kAt,
              .ObservedAt = kObserved,
              .MessageType = MessageTypeText,
              .Content = {R"({"text": "olá <b> & \u00e9"})"},
              .Platform = PlatformWhatsApp,
              .PlatformData = {R"({"isEphemeral":false,"isViewOnce":false,"isGroup":false,"pushName":"Ana"})"},
              .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","messageId":"3EB0C0FFEE","internalMessageId":"0b7e4f52-8a1c-4d9e-b3f6-2a5c8e1d4b70","remoteId":"5511999990000@s.whatsapp.net","senderId":"5511999990000@s.whatsapp.net","fromMe":false,"author":"HUMAN","isGroup":false,"timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z","observedAt":"2023-11-14T22:13:21.5Z","messageType":"TEXT","content":{"text":"olá \u003cb\u003e \u0026 \u00e9"},"platform":"WHATSAPP","platformData":{"isEphemeral":false,"isViewOnce":false,"isGroup":false,"pushName":"Ana"},"ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
      Row("message received with empty content",
          ChannelMessageReceivedPayload{.ChannelID = kChannel,
                                        .MessageID = "3EB0C0FFEE",
                                        .InternalMessageID = kInternal,
                                        .RemoteID = "120363000000000000@g.us",
                                        .SenderID = "5511999990000@s.whatsapp.net",
                                        .FromMe = true,
                                        .Author = MessageAuthorHuman,
                                        .IsGroup = true,
                                        .Timestamp = 1700000000,
                                        .OccurredAt = kAt,
                                        .ObservedAt = kObserved,
                                        .MessageType = MessageTypeReaction,
                                        .Platform = PlatformWhatsApp,
                                        .OwnerID = kOwner},
          R"({"channelId":"3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b","messageId":"3EB0C0FFEE","internalMessageId":"0b7e4f52-8a1c-4d9e-b3f6-2a5c8e1d4b70","remoteId":"120363000000000000@g.us","senderId":"5511999990000@s.whatsapp.net","fromMe":true,"author":"HUMAN","isGroup":true,"timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z","observedAt":"2023-11-14T22:13:21.5Z","messageType":"REACTION","platform":"WHATSAPP","ownerId":"9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"})"),
  };
}

// Compares whole strings and not parsed JSON, so a change of key order or escaping fails even
// where the meaning is the same.
TEST(WireContract, EveryRecordWritesItsGoldenBytes) {
  // The list is built afresh in each test, so neither loop depends on the other having run.
  for (const Golden& g : Goldens()) {
    // Lasts for one pass of the loop, so a failure below is reported with the name of its own row.
    SCOPED_TRACE(g.name);
    auto json = g.write();
    // An assert, because the next line dereferences the result. It ends the whole test at the
    // first failure, leaving later rows unchecked. The error text is read only when the check
    // fails, which is when there is an error to read.
    ASSERT_TRUE(json) << json.error().Text();
    // An expectation, so one wrong row does not hide mismatches in the rows after it.
    EXPECT_EQ(*json, g.json);
  }
}

// Catches what encoding alone cannot: a value the decoder drops or changes. A null list that came
// back as an empty one would be written as [] and fail the "seen, list never set" row.
TEST(WireContract, GoldenBytesReadBackToTheSameRecord) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    // Starts from the golden text and not from the sample value, so the decoder is tried on the
    // agreed form whatever the first test found.
    auto json = g.roundTrip();
    // Fails for an error in either step, decoding or the second encoding, since the callback
    // returns both through the same result.
    ASSERT_TRUE(json) << json.error().Text();
    // Equal text means that the values behind the keys survived the trip in both directions.
    EXPECT_EQ(*json, g.json);
  }
}

// Validation reads the rules from the tables; "required" sits exactly where the contract puts it.
TEST(WireContract, RequiredRulesFollowTheTables) {
  // Gathers the names in table order, so a single comparison checks both which fields are required
  // and their order.
  std::string required;
  // Needs only the record type, not a record, because the table is static. The lambda takes `auto`
  // since the entries of the tuple can differ in type.
  base::json::ForEachField<ChannelMessageReceivedPayload>([&](const auto& f) {
    // Fields with another rule string are passed over. Of the sixteen members, FromMe, IsGroup,
    // Content and PlatformData drop out here, which leaves twelve.
    if (f.rules == "required") required.append(f.name).append(" ");
  });
  // Each name is followed by a space, so the expected text ends with one too; the adjacent
  // literals join into a single string.
  EXPECT_EQ(required,
            "ChannelID MessageID InternalMessageID RemoteID SenderID Author Timestamp OccurredAt ObservedAt "
            "MessageType Platform OwnerID ");

  // Records all the fields this time, with a mark for each, so a field that lost its rule would
  // turn from "+" to "-" and not just be missing.
  std::string special;
  base::json::ForEachField<ChannelSpecialPlatformEventReceivedPayload>([&](const auto& f) {
    // Appends the name and then its mark and a space, giving pieces such as "ChannelID+ ".
    special.append(f.name).append(f.rules == "required" ? "+ " : "- ");
  });
  // Payload is the entry to watch: it is required even though it may be written as null, so no "-"
  // appears anywhere in this table.
  EXPECT_EQ(special, "ChannelID+ EventName+ EventType+ Platform+ Payload+ OwnerID+ ");
}

}  // namespace
}  // namespace tolm::gateway::contracts
