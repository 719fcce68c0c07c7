/*
 * Checks the records of this library mainly through their JSON: text is decoded into a record and
 * its members compared, or a record is filled and its output compared. Other cases call the
 * helpers that describe message sources, receipts and GraphQL errors. The tests share two constant
 * addresses and otherwise build their own data, so they can run in any order. ASSERT guards the
 * steps that later lines depend on, such as reading an optional or indexing a list, while EXPECT
 * lets a test go on and report more.
 */
#include <gtest/gtest.h>

// Records are built with designated initialisers that name only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "base/json/record.h"
#include "pellix/types/bot.h"
#include "pellix/types/call.h"
#include "pellix/types/graphql.h"
#include "pellix/types/group.h"
#include "pellix/types/message.h"
#include "pellix/types/newsletter.h"
#include "pellix/types/order.h"
#include "pellix/types/passkey.h"
#include "pellix/types/presence.h"
#include "pellix/types/sticker.h"
#include "pellix/types/user.h"

namespace pellix::types {
namespace {

// Built before main runs. That works because the server names are constexpr and so are ready
// before any dynamic initialisation.
const JID kGroup = NewJID("120363", GroupServer);
const JID kAlice = NewJID("111", DefaultUserServer);

// The " in chat" part appears only when sender and chat differ. The third value of the JID is the
// device, printed after a colon, so device 2 of user 111 reads 111:2.
TEST(MessageSourceTest, SourceString) {
  MessageSource group{.Chat = kGroup, .Sender = JID{"111", 0, 2, 0, "s.whatsapp.net"}};
  EXPECT_EQ(group.SourceString(), "111:2@s.whatsapp.net in 120363@g.us");
  MessageSource direct{.Chat = kAlice, .Sender = kAlice};
  EXPECT_EQ(direct.SourceString(), "111@s.whatsapp.net");
  // The user is the same as the chat's, but device 3 makes the addresses unequal, so the chat is
  // still printed.
  MessageSource other_device{.Chat = kAlice, .Sender = JID{"111", 0, 3, 0, "s.whatsapp.net"}};
  EXPECT_EQ(other_device.SourceString(), "111:3@s.whatsapp.net in 111@s.whatsapp.net");
  // Reachable through the records that embed it.
  MessageInfo info;
  // Assigning through the base reference replaces just the MessageSource part of info and leaves
  // its other members alone.
  static_cast<MessageSource&>(info) = group;
  EXPECT_EQ(info.SourceString(), group.SourceString());
}

// The four cases separate the conditions: the status address is not a broadcast list; a list
// message from oneself does not count on its own; it does count once a list owner is set; and one
// from somebody else counts without an owner.
TEST(MessageSourceTest, IsIncomingBroadcast) {
  const JID list = NewJID("1234", BroadcastServer);
  EXPECT_FALSE((MessageSource{.Chat = StatusBroadcastJID, .Sender = kAlice}).IsIncomingBroadcast());
  EXPECT_FALSE((MessageSource{.Chat = list, .Sender = kAlice, .IsFromMe = true}).IsIncomingBroadcast());
  EXPECT_TRUE((MessageSource{.Chat = list, .Sender = kAlice, .IsFromMe = true, .BroadcastListOwner = kAlice})
                  .IsIncomingBroadcast());
  EXPECT_TRUE((MessageSource{.Chat = list, .Sender = kAlice}).IsIncomingBroadcast());
}

TEST(ReceiptTypeTest, DebugString) {
  EXPECT_EQ(DebugString(ReceiptTypeDelivered), "types.ReceiptTypeDelivered");
  EXPECT_EQ(DebugString(ReceiptTypeReadSelf), "types.ReceiptTypeReadSelf");
  EXPECT_EQ(DebugString(ReceiptTypeSender), "types.ReceiptType(\"sender\")");
}

TEST(GraphQLTest, ErrorTexts) {
  // Fills only what the error text is made of: code 400, message "bad" and the severity give "400
  // bad (CRITICAL)".
  auto error = [](int64_t code, std::string message) {
    GraphQLError e;
    e.Extensions.ErrorCode = code;
    e.Extensions.Severity = "CRITICAL";
    e.Message = std::move(message);
    return e;
  };
  GraphQLErrors none;
  EXPECT_EQ(none.Text(), "");
  GraphQLErrors three;
  three.push_back(error(400, "bad"));
  three.push_back(error(401, "worse"));
  three.push_back(error(402, "worst"));
  EXPECT_EQ(three.front().Text(), "400 bad (CRITICAL)");
  // The list's text is its first error plus a count of the rest, so three entries give "2 other
  // errors".
  EXPECT_EQ(three.Text(), "400 bad (CRITICAL) (and 2 other errors)");
  base::Error as = three.AsError();
  EXPECT_EQ(as.Text(), three.Text());
  // The converted error keeps the summary as its own text and holds the separate errors one level
  // down, under a single cause. The pointer must be checked before the next lines follow it.
  ASSERT_NE(as.Cause(), nullptr);
  ASSERT_EQ(as.Cause()->Causes().size(), 3u);
  EXPECT_EQ(as.Cause()->Causes()[2].Text(), "402 worst (CRITICAL)");
  // The typed error travels as a payload, so a caller can get the message back without parsing the
  // text.
  EXPECT_EQ(as.Cause()->Causes()[1].Payload<GraphQLError>()->Message, "worse");
}

TEST(GraphQLTest, DecodesAResponse) {
  GraphQLResponse r;
  ASSERT_TRUE(base::json::Unmarshal(
                  R"({"data":{"x":1},"errors":[{"extensions":{"error_code":500,"is_retryable":true,"severity":"WARNING"},"message":"m","path":["a","b"]}]})",
                  r)
                  .has_value());
  // The data member is kept as raw JSON text, to be decoded later by whoever knows its shape.
  EXPECT_EQ(r.Data.text, R"({"x":1})");
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(r.Errors[0].Extensions.IsRetryable);
  EXPECT_EQ(r.Errors.Text(), "500 m (WARNING)");
}

TEST(NewsletterTest, DecodesMetadata) {
  // The sample mixes the forms the decoders must cope with: upper-case enum texts, counts and
  // times sent as strings, a null picture and a base64 hash.
  const char* json = R"({"id":"120363@newsletter","state":{"type":"ACTIVE"},
    "thread_metadata":{"creation_time":"1700000000","invite":"AbC","name":{"text":"News","id":"1","update_time":"1700000000123456"},
      "description":{"text":"","id":"","update_time":"0"},"subscribers_count":"42","verification":"VERIFIED",
      "picture":null,"preview":{"url":"u","id":"p","type":"preview","direct_path":"/d","hash":"AAEC"},
      "settings":{"reaction_codes":{"value":"ALL"}}},
    "viewer_metadata":{"mute":"ON","role":"ADMIN"}})";
  NewsletterMetadata m;
  auto s = base::json::Unmarshal(json, m);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(m.ID, NewJID("120363", NewsletterServer));
  EXPECT_EQ(m.State.Type, "active");
  EXPECT_EQ(m.ThreadMeta.CreationTime.Unix(), 1700000000);
  EXPECT_EQ(m.ThreadMeta.Name.UpdateTime.Unix(), 1700000000);
  // The update time counts microseconds while creation_time counts seconds. 1700000000123456
  // splits into 1700000000 seconds and 123456 microseconds, which is 123456000 nanoseconds.
  EXPECT_EQ(m.ThreadMeta.Name.UpdateTime.Nanosecond(), 123456000);
  // The text "0" stands for an unset time, and it decodes to the zero time.
  EXPECT_TRUE(m.ThreadMeta.Description.UpdateTime.IsZero());
  EXPECT_EQ(m.ThreadMeta.SubscriberCount, 42);
  EXPECT_EQ(m.ThreadMeta.VerificationState, "verified");
  EXPECT_FALSE(m.ThreadMeta.Picture.has_value());
  // "AAEC" decodes to the bytes 00 01 02. The explicit length is needed because a plain literal
  // would end at its leading zero byte.
  EXPECT_EQ(m.ThreadMeta.Preview.Hash, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m.ThreadMeta.Settings.ReactionCodes.Value, "ALL");  // stored as received
  ASSERT_TRUE(m.ViewerMeta.has_value());
  EXPECT_EQ(m.ViewerMeta->Role, "admin");
  EXPECT_EQ(m.ViewerMeta->Mute, "on");
}

TEST(NewsletterTest, TimeAndCountForms) {
  NewsletterThreadMetadata t;
  // The count is a number in memory but a quoted string in the JSON, so 7 must come out as "7".
  t.SubscriberCount.value = 7;
  t.CreationTime = base::Time::Unix(1700000000);
  auto json = base::json::Marshal(t);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("creation_time":"1700000000")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("subscribers_count":"7")"), std::string::npos);
  // The name and description times were never set, and a zero time is written as "0", the same
  // form the decoder accepts.
  EXPECT_NE(json->find(R"("update_time":"0")"), std::string::npos);

  NewsletterText text;
  auto bad = base::json::Unmarshal(R"({"update_time":"soon"})", text);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "jsontime: parsing \"soon\": invalid syntax");
  ASSERT_TRUE(base::json::Unmarshal(R"({"update_time":""})", text).has_value());
  EXPECT_TRUE(text.UpdateTime.IsZero());
}

TEST(StickerPackTest, ItemsAreDownloadable) {
  StickerPack pack;
  ASSERT_TRUE(base::json::Unmarshal(
                  R"({"sticker-pack-id":"p1","stickers":[{"media-key":"AQI=","enc-file-hash":"Aw==","file-hash":"BA==","direct-path":"/v/t","file-size":12,"emojis":["x"]},null],"animated":1})",
                  pack)
                  .has_value());
  // A null in the array keeps its place as an empty optional, so two elements arrive and the
  // positions match the JSON.
  ASSERT_EQ(pack.Stickers.size(), 2u);
  ASSERT_TRUE(pack.Stickers[0].has_value());
  EXPECT_FALSE(pack.Stickers[1].has_value());
  const StickerPackItem& item = *pack.Stickers[0];
  EXPECT_EQ(item.GetMediaKey(), "\x01\x02");
  EXPECT_EQ(item.GetFileEncSHA256(), "\x03");
  EXPECT_EQ(item.GetFileSHA256(), "\x04");
  EXPECT_EQ(item.GetDirectPath(), "/v/t");
  EXPECT_EQ(item.GetFileSizeBytes(), 12);
  // The standard form requires padding: "AQI=" was accepted above, while "AQI" without the equals
  // sign must be refused.
  EXPECT_FALSE(base::json::Unmarshal(R"({"media-key":"AQI"})", pack.Stickers[0].value()).has_value());
}

TEST(OrderTest, LeavesOutEmptyOptionalKeys) {
  OrderDetails order;
  order.ID = "o1";
  order.CreatedAt = base::Time::Unix(0);
  order.Price.Total = 5;
  order.Products.push_back(OrderProduct{.ID = "p", .Price = 3, .Currency = "BRL", .Name = "n", .Quantity = 1});
  // Comparing the whole text also pins the key order. The empty variant info is left out, yet the
  // zero subtotal and the empty currency are still written.
  EXPECT_EQ(*base::json::Marshal(order),
            R"({"id":"o1","created_at":"1970-01-01T00:00:00Z","price":{"subtotal":0,"total":5,"currency":""},)"
            R"("products":[{"id":"p","price":3,"currency":"BRL","name":"n","quantity":1}]})");
  order.Products[0].VariantInfo.Properties = "size=M";
  EXPECT_NE(base::json::Marshal(order)->find(R"("variant_info":{"properties":"size=M"})"), std::string::npos);
}

TEST(PasskeyTest, BytesAreUnpaddedURLBase64) {
  WebAuthnPublicKey key;
  ASSERT_TRUE(base::json::Unmarshal(
                  R"({"challenge":"-_8","timeout":60000,"rpId":"example","allowCredentials":[{"id":"AQ","type":"public-key","transports":["internal"]}],"userVerification":"required","extensions":{"a":[1]}})",
                  key)
                  .has_value());
  // "-_8" carries the 6-bit values 62, 63 and 60; joined, they give the bytes fb ff and two spare
  // zero bits. The standard alphabet would spell the same bytes "+/8=".
  EXPECT_EQ(key.Challenge, "\xfb\xff");
  EXPECT_EQ(key.AllowCredentials.at(0).ID, "\x01");
  EXPECT_EQ(key.Extensions.text, R"({"a":[1]})");

  WebAuthnResponse response{.ID = "id", .RawID = std::string("\xfb\xff"), .Type = "public-key"};
  response.Response.Signature = std::string("\x01");
  // Bytes that were never filled are written as an empty string, while the unset optional handle
  // becomes null.
  EXPECT_EQ(*base::json::Marshal(response),
            R"({"id":"id","rawId":"-_8","type":"public-key","response":{"clientDataJSON":"","authenticatorData":"",)"
            R"("signature":"AQ","userHandle":null}})");
}

TEST(SetStatusInputTest, JSONForm) {
  SetStatusInput in{.Text = "hi", .Duration = 3600};
  EXPECT_EQ(*base::json::Marshal(in), R"({"text":"hi","ephemeral_duration_sec":3600})");
  in.Emoji = SetStatusEmoji{"x"};
  in.Text.reset();
  // The two optionals behave differently when unset: text turns into null, whereas the emoji key
  // was missing altogether in the first output.
  EXPECT_EQ(*base::json::Marshal(in), R"({"text":null,"emoji":{"content":"x"},"ephemeral_duration_sec":3600})");
}

TEST(GroupInfoTest, EmbeddedPartsAreReachable) {
  GroupInfo info;
  info.Name = "n";
  info.IsAnnounce = true;
  info.DisappearingTimer = 86400;
  info.JID = kGroup;
  // The parts are base classes of GroupInfo, so members set directly on info are seen through a
  // reference to the part.
  EXPECT_EQ(static_cast<const GroupName&>(info).Name, "n");
  EXPECT_TRUE(static_cast<const GroupAnnounce&>(info).IsAnnounce);
}

}  // namespace
}  // namespace pellix::types
