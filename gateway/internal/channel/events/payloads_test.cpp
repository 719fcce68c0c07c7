/*
 * Pins the JSON text of the channel event payloads character by character: key spelling, member
 * order, and which members disappear when unset. Each record is filled by hand, encoded through
 * the json helper and compared with a raw string literal, so renaming or moving a key breaks a
 * comparison. Several tests encode one record twice, first with its optional members unset and
 * then with them set, to show both the omission and the place where the key appears. The last test
 * runs the other way and decodes partial text. The constants at the top are shared, and their text
 * is repeated inside the expected strings, so the two must change together.
 */
#include "gateway/internal/channel/events/payloads.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record.h"
#include "gateway/internal/channel/events/platform_data.h"

namespace tolm::gateway::channel::events {
namespace {

const base::Uuid kChannel = *base::Uuid::Parse("0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d");
// Differs from kChannel so that a mix-up of channelId and internalMessageId would show in the
// output.
const base::Uuid kInternal = *base::Uuid::Parse("f47ac10b-58cc-4372-a567-0e02b2c3d479");
// 12:07:09.123456789 UTC, seen from +02:00.
const base::Time kPlus2 = *base::Time::Date(2024, 3, 5, 14, 7, 9, 123456789, 7200);
// Half a second, given as 500000000 nanoseconds, is expected as ".5Z": trailing zeros are dropped
// and a zero offset is written as Z. kPlus2 covers the other case, with all nine digits and
// "+02:00".
const base::Time kUtc = *base::Time::Date(2024, 3, 5, 12, 0, 0, 500000000, 0);

// Encodes one record. A failed encoding is recorded as a test failure and gives an empty string,
// so the empty result is never dereferenced and the caller's comparison still runs.
template <class T>
std::string json(const T& v) {
  auto out = base::json::Marshal(v);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

TEST(ChannelPayloadJSON, LifecycleRecords) {
  // The owner is empty here and is still expected as "ownerId":"", so an empty string alone does
  // not remove this key.
  EXPECT_EQ(json(ChannelCreatedPayload{.ChannelID = kChannel, .Name = "Vendas", .Platform = "WHATSAPP", .OwnerID = ""}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","name":"Vendas","platform":"WHATSAPP","ownerId":""})");
  EXPECT_EQ(json(ChannelConnectingPayload{.ChannelID = kChannel, .OwnerID = "o1"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","ownerId":"o1"})");
  EXPECT_EQ(json(ChannelConnectedPayload{.ChannelID = kChannel, .OwnerRemoteID = "5511@s.whatsapp.net", .OwnerID = "o1"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","ownerRemoteId":"5511@s.whatsapp.net","ownerId":"o1"})");
  EXPECT_EQ(json(ChannelDisconnectedPayload{.ChannelID = kChannel, .OwnerID = "o1"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","ownerId":"o1"})");
  EXPECT_EQ(json(ChannelDeletedPayload{.ChannelID = kChannel, .OwnerID = "o1"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","ownerId":"o1"})");
}

TEST(ChannelPayloadJSON, GatewayRecordsKeepAZeroPercent) {
  EXPECT_EQ(json(ChannelGatewaySyncCompletePayload{.ChannelID = kChannel, .OwnerID = "o1"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","ownerId":"o1"})");
  // Percent is not set, and the expected text still ends in "percent":0. A sync that stands at
  // zero can therefore be told from a record without the figure.
  EXPECT_EQ(json(ChannelGatewayHistorySyncPayload{.ChannelID = kChannel, .OwnerID = "o1", .HistorySyncType = "recent"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","ownerId":"o1","historySyncType":"recent","percent":0})");
  EXPECT_EQ(json(GatewayPictureChangedPayload{.ChannelID = kChannel, .RemoteID = "123@g.us", .OwnerID = "o1"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"123@g.us","ownerId":"o1"})");
}

TEST(ChannelPayloadJSON, MessageSentOmitsEmptyContentButNeverIsGroup) {
  // IsGroup, Content and PlatformData are left unset. The timestamp 1709640429 is the same instant
  // as kPlus2 in whole seconds, 12:07:09 UTC. The two times carry different offsets, to show that
  // each is written with its own and not converted to UTC.
  ChannelMessageSentPayload p{.ChannelID = kChannel,
                              .MessageID = "3EB0A1",
                              .InternalMessageID = kInternal,
                              .RemoteID = "5511@s.whatsapp.net",
                              .SenderID = "5522@s.whatsapp.net",
                              .Timestamp = 1709640429,
                              .OccurredAt = kPlus2,
                              .ObservedAt = kUtc,
                              .MessageType = "TEXT",
                              .Platform = "WHATSAPP",
                              .OwnerID = "o1"};
  // The false isGroup is written out, while content and platformData leave no key at all, not even
  // a null.
  EXPECT_EQ(json(p),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","messageId":"3EB0A1",)"
            R"("internalMessageId":"f47ac10b-58cc-4372-a567-0e02b2c3d479","remoteId":"5511@s.whatsapp.net",)"
            R"("senderId":"5522@s.whatsapp.net","isGroup":false,"timestamp":1709640429,)"
            R"("occurredAt":"2024-03-05T14:07:09.123456789+02:00","observedAt":"2024-03-05T12:00:00.5Z",)"
            R"("messageType":"TEXT","platform":"WHATSAPP","ownerId":"o1"})");
  p.IsGroup = true;
  // The raw text has spaces inside the braces, and the expected output has none: embedded JSON is
  // compacted on encoding, not copied as it stands.
  p.Content = {R"({ "text": "oi" })"};
  p.PlatformData = {R"({"isGroup":true})"};
  // Content appears between messageType and platform, and platformData between platform and
  // ownerId. The other members keep their places.
  EXPECT_EQ(json(p),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","messageId":"3EB0A1",)"
            R"("internalMessageId":"f47ac10b-58cc-4372-a567-0e02b2c3d479","remoteId":"5511@s.whatsapp.net",)"
            R"("senderId":"5522@s.whatsapp.net","isGroup":true,"timestamp":1709640429,)"
            R"("occurredAt":"2024-03-05T14:07:09.123456789+02:00","observedAt":"2024-03-05T12:00:00.5Z",)"
            R"("messageType":"TEXT","content":{"text":"oi"},"platform":"WHATSAPP","platformData":{"isGroup":true},)"
            R"("ownerId":"o1"})");
}

TEST(ChannelPayloadJSON, MessageEditedAndDeleted) {
  ChannelMessageEditedPayload edited{.ChannelID = kChannel, .MessageID = "M1", .RemoteID = "r", .SenderID = "s",
                                     .Timestamp = 42, .MessageType = "TEXT", .Platform = "WHATSAPP", .OwnerID = "o"};
  EXPECT_EQ(json(edited),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","messageId":"M1","remoteId":"r","senderId":"s",)"
            R"("timestamp":42,"messageType":"TEXT","platform":"WHATSAPP","ownerId":"o"})");
  // Raw content may be any JSON value, not just an object. The quotes belong to the text, which is
  // what makes it a JSON string.
  edited.Content = {R"("novo")"};
  EXPECT_EQ(json(edited),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","messageId":"M1","remoteId":"r","senderId":"s",)"
            R"("timestamp":42,"messageType":"TEXT","content":"novo","platform":"WHATSAPP","ownerId":"o"})");
  EXPECT_EQ(json(ChannelMessageDeletedPayload{.ChannelID = kChannel, .MessageID = "M1", .RemoteID = "r",
                                              .Platform = "INTERNAL", .OwnerID = "o"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","messageId":"M1","remoteId":"r",)"
            R"("platform":"INTERNAL","ownerId":"o"})");
}

TEST(ChannelPayloadJSON, RemoteRecordsOmitOnlyTheirOptionalMembers) {
  EXPECT_EQ(json(ChannelRemoteCreatedPayload{.ChannelID = kChannel, .RemoteID = "r", .RemoteType = "USER",
                                             .OwnerID = "o", .Platform = "WHATSAPP"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"r","remoteType":"USER","ownerId":"o",)"
            R"("platform":"WHATSAPP"})");
  // An empty Name is written, while a Description that was never set leaves no key, so a reader
  // can tell "not given" from "given and empty".
  ChannelRemoteUpdatedPayload updated{.ChannelID = kChannel, .RemoteID = "g@g.us", .Type = "GROUP", .Name = "",
                                      .ObservedAt = kPlus2, .OwnerID = "o"};
  EXPECT_EQ(json(updated),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"g@g.us","type":"GROUP","name":"",)"
            R"("observedAt":"2024-03-05T14:07:09.123456789+02:00","ownerId":"o"})");
  updated.Description = "";  // present, even empty, is written
  EXPECT_EQ(json(updated),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"g@g.us","type":"GROUP","name":"",)"
            R"("description":"","observedAt":"2024-03-05T14:07:09.123456789+02:00","ownerId":"o"})");

  ChannelRemoteMutedPayload muted{.ChannelID = kChannel, .RemoteID = "r", .At = kUtc, .OwnerID = "o"};
  EXPECT_EQ(json(muted), R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"r",)"
                         R"("at":"2024-03-05T12:00:00.5Z","ownerId":"o"})");
  // Once set, mutedUntil stands between at and ownerId. Without it, as above, the key is missing
  // and not null.
  muted.MutedUntil = kPlus2;
  EXPECT_EQ(json(muted), R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"r",)"
                         R"("at":"2024-03-05T12:00:00.5Z","mutedUntil":"2024-03-05T14:07:09.123456789+02:00","ownerId":"o"})");

  ChannelRemoteChatSeenPayload seen{.ChannelID = kChannel, .RemoteID = "r", .At = kPlus2, .OwnerID = "o"};
  EXPECT_EQ(json(seen), R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"r",)"
                        R"("at":"2024-03-05T14:07:09.123456789+02:00","ownerId":"o"})");
  // The message identifier follows the same pattern: no key while unset, then a place between at
  // and ownerId.
  seen.LastReadMessageID = "3EB0";
  EXPECT_EQ(json(seen), R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"r",)"
                        R"("at":"2024-03-05T14:07:09.123456789+02:00","lastReadMessageId":"3EB0","ownerId":"o"})");
}

// An empty fixture that exists to carry the type parameter. The six records listed below share one
// layout, so one test body checks them all, and a new record of that layout needs only an entry in
// the list.
template <class T>
class SharedRemoteLayout : public ::testing::Test {};
using SharedRemoteRecords =
    ::testing::Types<ChannelRemotePinnedPayload, ChannelRemoteUnpinnedPayload, ChannelRemoteArchivedPayload,
                     ChannelRemoteUnarchivedPayload, ChannelRemoteUnmutedPayload, ChannelRemoteMarkedAsUnreadPayload>;
TYPED_TEST_SUITE(SharedRemoteLayout, SharedRemoteRecords);

// The designated initializers compile only if each listed type declares these four members in this
// order, so a type that departs from the layout is caught at build time, before any text is
// compared.
TYPED_TEST(SharedRemoteLayout, WritesFourMembers) {
  EXPECT_EQ(json(TypeParam{.ChannelID = kChannel, .RemoteID = "r", .At = kPlus2, .OwnerID = "o"}),
            R"({"channelId":"0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d","remoteId":"r",)"
            R"("at":"2024-03-05T14:07:09.123456789+02:00","ownerId":"o"})");
}

TEST(ChannelPayloadJSON, PlatformDataAndDocumentationRecords) {
  EXPECT_EQ(json(WhatsAppChannelMessageSentPlatformData{}), R"({"isGroup":false})");
  // The two flags left unset are written as false next to the one that is true.
  EXPECT_EQ(json(WhatsAppChannelMessageReceivedPlatformData{.IsViewOnce = true, .PushName = "Ana"}),
            R"({"isEphemeral":false,"isViewOnce":true,"isGroup":false,"pushName":"Ana"})");
  EXPECT_EQ(json(InternalChannelMessageSentPlatformData{.Metadata = {R"({"a": 1})"}}), R"({"metadata":{"a":1}})");
  // Metadata has no omission rule, so empty raw JSON is written as null. The optional content of a
  // message behaves differently and loses its key.
  EXPECT_EQ(json(InternalChannelMessageReceivedPlatformData{}), R"({"metadata":null})");
  EXPECT_EQ(json(ChannelEvent{.Name = "channel.message_sent", .Payload = {"{}"}}),
            R"({"name":"channel.message_sent","payload":{}})");
}

TEST(ChannelPayloadJSON, DecodingIgnoresRequiredRulesAndUnknownKeys) {
  ChannelMessageSentPayload p;
  // Most of the members marked as required are missing and "extra" belongs to no member, yet
  // decoding succeeds. ASSERT ends the test on failure, since the checks below would only look at
  // defaults.
  ASSERT_TRUE(base::json::Unmarshal(
      R"({"messageId":"M9","occurredAt":"2024-03-05T14:07:09.123456789+02:00","extra":true,"content":{"k":[1]}})", p));
  EXPECT_EQ(p.MessageID, "M9");
  // A key that is absent from the input leaves the member at its default, here the zero UUID.
  EXPECT_TRUE(p.ChannelID.IsZero());
  EXPECT_TRUE(p.OccurredAt.Equal(kPlus2));
  // Nested JSON is kept as text for a later reader and is not taken apart here.
  EXPECT_EQ(p.Content.text, R"({"k":[1]})");
  EXPECT_TRUE(p.OwnerID.empty());

  ChannelRemoteMutedPayload m;
  ASSERT_TRUE(base::json::Unmarshal(R"({"remoteId":"r"})", m));
  EXPECT_FALSE(m.MutedUntil.has_value());
}

}  // namespace
}  // namespace tolm::gateway::channel::events
