/*
 * Checks the event records by building them in memory and comparing their text, flags and JSON.
 * The unwrap tests share one path: nest protobuf wrappers in a raw message, assign it to
 * RawMessage, call UnwrapRaw, then read Message and the flags the call filled in. The others cover
 * reason texts, the Event holder that can carry different record types, and accessors that must
 * answer even when nothing is set. No state passes between tests, so each can run alone.
 */
#include "pellix/types/events/events.h"

#include <gtest/gtest.h>

namespace pellix::events {
namespace {

using E2E = WAWebProtobufsE2E::Message;

TEST(ReasonTest, ConnectFailureReason) {
  EXPECT_EQ(ConnectFailureReason{500}.String(), "500: unknown error");
  EXPECT_EQ(ConnectFailureReason{405}.String(), "405: client is out of date");
  EXPECT_EQ(ConnectFailureReason{409}.NumberString(), "409");
  // The logged-out codes can't be tested as a range: 402 lies between 401 and 403 and must still
  // give false.
  for (int64_t code : {401, 403, 406}) EXPECT_TRUE(ConnectFailureReason{code}.IsLoggedOut()) << code;
  for (int64_t code : {402, 405, 500}) EXPECT_FALSE(ConnectFailureReason{code}.IsLoggedOut()) << code;
}

TEST(ReasonTest, TemporaryBan) {
  EXPECT_EQ(TempBanReason{105}.String(), "105: you may have violated the terms of service (unknown error)");
  // 86400 seconds is exactly 24 hours, and the zero minutes and seconds are still printed.
  TemporaryBan ban{TempBanReason{101}, std::chrono::seconds(86400)};
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
            "address books. The ban expires in 24h0m0s");
  // 82800 + 3540 = 86340 seconds, one minute short of a day, so the hours drop to 23.
  ban.Expire = std::chrono::seconds(23 * 3600 + 59 * 60);
  EXPECT_NE(ban.String().find("expires in 23h59m0s"), std::string::npos);
  // 65 seconds is 1m5s: units above the largest non-zero one are left out, unlike the trailing
  // zeros above.
  ban.Expire = std::chrono::seconds(65);
  EXPECT_NE(ban.String().find("expires in 1m5s"), std::string::npos);
  // A zero duration drops the whole expiry sentence along with the full stop before it, so the
  // complete text is compared here.
  ban.Expire = base::Duration(0);
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
            "address books");
}

TEST(ReasonTest, PermanentDisconnectDescriptions) {
  EXPECT_EQ(*PermanentDisconnectDescription(Event::Make(LoggedOut{false, ConnectFailureReason{401}})),
            "401: logged out from another device");
  EXPECT_EQ(*PermanentDisconnectDescription(Event::Make(StreamReplaced{})), "stream replaced");
  EXPECT_EQ(*PermanentDisconnectDescription(Event::Make(ClientOutdated{})), "client outdated");
  EXPECT_EQ(*PermanentDisconnectDescription(Event::Make(CATRefreshError{})), "CAT refresh failed");
  // The ban's own text follows the prefix, which is why the wording appears twice. The empty
  // duration keeps the expiry out.
  EXPECT_EQ(*PermanentDisconnectDescription(Event::Make(TemporaryBan{TempBanReason{102}, {}})),
            "temporarily banned: You've been temporarily banned: 102: too many people blocked you");
  EXPECT_EQ(*PermanentDisconnectDescription(Event::Make(ConnectFailure{ConnectFailureReason{409}, "", nullptr})),
            "connect failure: 409: client user agent was rejected");
  // An ordinary disconnect gives an empty optional, which sets it apart from the permanent cases
  // above.
  EXPECT_FALSE(PermanentDisconnectDescription(Event::Make(Disconnected{})).has_value());
}

TEST(EventTest, TellsRecordTypesApart) {
  Event e = Event::Make(Receipt{});
  EXPECT_TRUE(e.Is<Receipt>());
  // Asking for the wrong record type gives null, so callers can probe an event without checking Is
  // first.
  EXPECT_EQ(e.As<Message>(), nullptr);
  ASSERT_NE(e.As<Receipt>(), nullptr);
  e.As<Receipt>()->Type = types::ReceiptTypeRead;
  EXPECT_EQ(e.TypeName(), "events.Receipt");
  Event copy = e;
  EXPECT_EQ(copy.As<Receipt>()->Type, "read");  // copies share the record
}

// Builds a message with no wrapper around it, the case UnwrapRaw has nothing to peel from.
std::shared_ptr<E2E> Text(const std::string& text) {
  auto m = std::make_shared<E2E>();
  m->set_conversation(text);
  return m;
}

// Both wrappers come off when the ephemeral one is outermost, and Message ends up at the innermost
// content.
TEST(UnwrapRawTest, EphemeralAroundViewOnce) {
  auto raw = std::make_shared<E2E>();
  raw->mutable_ephemeralmessage()->mutable_message()->mutable_viewoncemessage()->mutable_message()->set_conversation("x");
  Message m;
  m.RawMessage = raw;
  m.UnwrapRaw();
  EXPECT_TRUE(m.IsEphemeral);
  EXPECT_TRUE(m.IsViewOnce);
  // The V2 flag is separate: the first view-once wrapper sets IsViewOnce alone.
  EXPECT_FALSE(m.IsViewOnceV2);
  EXPECT_EQ(m.Message->conversation(), "x");
}

// With the same wrappers in the opposite order only the outer one is removed. Peeling follows a
// fixed order and does not repeat until no wrapper is left.
TEST(UnwrapRawTest, ViewOnceAroundEphemeralKeepsTheInnerWrapper) {
  auto raw = std::make_shared<E2E>();
  raw->mutable_viewoncemessage()->mutable_message()->mutable_ephemeralmessage()->mutable_message()->set_conversation("x");
  Message m;
  m.RawMessage = raw;
  m.UnwrapRaw();
  EXPECT_TRUE(m.IsViewOnce);
  EXPECT_FALSE(m.IsEphemeral);
  EXPECT_TRUE(m.Message->has_ephemeralmessage());
}

TEST(UnwrapRawTest, DeviceSentAndEdit) {
  auto raw = std::make_shared<E2E>();
  auto* sent = raw->mutable_devicesentmessage();
  sent->set_destinationjid("123@s.whatsapp.net");
  sent->mutable_message()->mutable_ephemeralmessage()->mutable_message()->mutable_editedmessage()->mutable_message()
      ->set_conversation("edited");
  // The secret is set on the outermost message, three wrappers away from the text, to show that it
  // survives the unwrapping.
  raw->mutable_messagecontextinfo()->set_messagesecret("secret");
  Message m;
  m.RawMessage = raw;
  m.UnwrapRaw();
  // The pointer is asserted, not just expected, because the next lines dereference it.
  ASSERT_NE(m.Info.DeviceSentMeta, nullptr);
  EXPECT_EQ(m.Info.DeviceSentMeta->DestinationJID, "123@s.whatsapp.net");
  EXPECT_EQ(m.Info.DeviceSentMeta->Phash, "");
  EXPECT_TRUE(m.IsEphemeral);
  EXPECT_TRUE(m.IsEdit);
  EXPECT_EQ(m.Message->conversation(), "edited");
  // The unwrapped content takes the raw message's context info.
  EXPECT_EQ(m.Message->messagecontextinfo().messagesecret(), "secret");
}

TEST(UnwrapRawTest, WrappersWithoutContentStayInPlace) {
  auto raw = std::make_shared<E2E>();
  // The wrapper has a destination but no inner message. Unwrapping it would lose the only content,
  // so no metadata is recorded either.
  raw->mutable_devicesentmessage()->set_destinationjid("1@s.whatsapp.net");
  Message m;
  m.RawMessage = raw;
  m.UnwrapRaw();
  EXPECT_EQ(m.Info.DeviceSentMeta, nullptr);
  // This compares pointers: Message must be the very object in RawMessage, not an equal copy.
  EXPECT_EQ(m.Message, raw);

  auto v2ext = std::make_shared<E2E>();
  v2ext->mutable_viewoncemessagev2extension()->mutable_message()->set_conversation("y");
  Message n;
  n.RawMessage = v2ext;
  n.UnwrapRaw();
  // The extension wrapper implies both broader flags, so code that tests only IsViewOnce still
  // catches it.
  EXPECT_TRUE(n.IsViewOnce && n.IsViewOnceV2 && n.IsViewOnceV2Extension);

  Message plain;
  plain.RawMessage = Text("hi");
  plain.UnwrapRaw();
  EXPECT_EQ(plain.Message, plain.RawMessage);
  // With no raw message at all, UnwrapRaw must return without dereferencing the null pointer.
  Message none;
  none.UnwrapRaw();
  EXPECT_EQ(none.Message, nullptr);
}

TEST(FBMessageTest, Accessors) {
  FBMessage m;
  EXPECT_EQ(m.GetConsumerApplication(), nullptr);
  // One payload is held at a time, so setting this one makes its accessor non-null while the
  // consumer accessor stays null.
  m.Message = proto::MessageApplicationSub{WAArmadilloApplication::Armadillo{}};
  EXPECT_NE(m.GetArmadillo(), nullptr);
  EXPECT_EQ(m.GetConsumerApplication(), nullptr);
}

TEST(NoticeJSONTest, MexPayloads) {
  NewsletterJoin join;
  // Roles arrive in upper case and are lowered while decoding, so later comparisons use "owner",
  // not "OWNER".
  ASSERT_TRUE(base::json::Unmarshal(R"({"id":"1@newsletter","viewer_metadata":{"role":"OWNER","mute":"OFF"}})", join));
  EXPECT_EQ(join.ID.String(), "1@newsletter");
  EXPECT_EQ(join.ViewerMeta->Role, "owner");

  NewsletterLeave leave;
  ASSERT_TRUE(base::json::Unmarshal(R"({"id":"2@newsletter","role":"SUBSCRIBER"})", leave));
  EXPECT_EQ(leave.Role, "subscriber");

  NotifyAccountReachoutTimelock lock;
  // Fields at their default value are left out, so an untouched record encodes as an empty object.
  EXPECT_EQ(*base::json::Marshal(lock), "{}");
  ASSERT_TRUE(base::json::Unmarshal(R"({"is_active":true,"time_enforcement_ends":"1700000000","enforcement_type":"X"})",
                                    lock));
  // The keys come out in a fixed order whatever the input order was, and the time stays a quoted
  // string.
  EXPECT_EQ(*base::json::Marshal(lock),
            R"({"enforcement_type":"X","is_active":true,"time_enforcement_ends":"1700000000"})");
}

TEST(AppStateTest, AnswersTheValueAccessors) {
  AppState empty;
  // No value has been assigned yet; the arrow must still lead to a readable default instead of a
  // null pointer.
  EXPECT_FALSE(empty->has_muteaction());
  AppState set;
  set.SyncActionValue = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
  set.SyncActionValue->set_timestamp(5);
  set.SyncActionValue->mutable_muteaction()->set_muted(true);
  EXPECT_EQ(set->timestamp(), 5);
  EXPECT_TRUE(set->muteaction().muted());
}

}  // namespace
}  // namespace pellix::events
