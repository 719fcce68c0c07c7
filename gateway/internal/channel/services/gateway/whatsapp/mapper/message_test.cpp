// Message events: received and own messages, LID translation against a real LID store, filters and media.
#include <gtest/gtest.h>

#include <set>

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/testing/fixture.h"
#include "pellix/store/sqlstore/store_fixture_test.h"
#include "pellix/types/events/events.h"

namespace tolm::gateway::channel::whatsapp::mapper {
namespace {

namespace pe = pellix::events;
using pellix::types::JID;
using testing::MaskUuid;

class RecordingLocator final : public MediaLocator {
 public:
  std::string LocateMedia(const WAWebProtobufsE2E::Message* message) override {
    ++calls;
    return message != nullptr && message->has_imagemessage() ? path : std::string();
  }
  int calls = 0;
  std::string path = "/data/media/ab.jpg";
};

JID PN(std::string user, uint16_t device = 0) { return JID{std::move(user), 0, device, 0, "s.whatsapp.net"}; }
JID LID(std::string user, uint16_t device = 0) { return JID{std::move(user), 0, device, 0, "lid"}; }

pe::Message Text(JID chat, JID sender, std::string text) {
  pe::Message m;
  m.Info.Chat = std::move(chat);
  m.Info.Sender = std::move(sender);
  m.Info.ID = "M1";
  m.Info.PushName = "Ana <3";
  m.Info.Timestamp = base::Time::Unix(1700000000, 900000000);  // a fraction that must be cut
  m.Message = std::make_shared<WAWebProtobufsE2E::Message>();
  m.Message->set_conversation(std::move(text));
  return m;
}

class MessageMapperTest : public pellix::sqlstore::testing::StoreTest, public testing::MapHarness {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    device_ = SavedDevice("5511999", 5);
    ASSERT_TRUE(device_->LIDs->PutLIDMapping(ctx_, LID("777"), PN("5511888")).has_value());
  }
  std::shared_ptr<pellix::store::Device> device_;
};

TEST_F(MessageMapperTest, ReceivedTextFromAKnownLID) {
  auto got = Map(Text(LID("777"), LID("777", 2), "oi"), device_.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.message_received");
  EXPECT_EQ(MaskUuid(got[0].payload, "internalMessageId"),
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","messageId":"M1","internalMessageId":"<uuid>",)"
            R"("remoteId":"5511888@s.whatsapp.net","senderId":"5511888@s.whatsapp.net","fromMe":false,)"
            R"("author":"HUMAN","isGroup":false,"timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z",)"
            R"("observedAt":"2024-03-09T16:05:07.123456789Z","messageType":"TEXT","content":{"text":"oi"},)"
            R"("platform":"WHATSAPP","platformData":{"isEphemeral":false,"isViewOnce":false,"isGroup":false,)"
            R"("pushName":"Ana \u003c3"},"ownerId":"owner-1"})");
}

// A message handled a second time (its buffered plaintext not yet cleared when the process ended, or a copy
// delivered again while an abandoned handler still ran) gives its event the identifier of the first handling,
// whatever the clock reads and whatever the content came to be; a message that differs in its id, its chat or its
// sender (another member of a group reusing the id) gives another, and so does another name.
TEST_F(MessageMapperTest, AMessagesEventIdentifierFollowsTheMessageNotTheClock) {
  auto idOf = [&](const pe::Message& m, const pellix::store::Device* device = nullptr, bool withDevice = true) {
    if (withDevice) device = device_.get();
    auto out = MapEvent(testing::kOwner, device, nullptr, pe::Event::Make(m), Instance(), clock_);
    EXPECT_EQ(out.size(), 1u);
    const auto* ids = out.empty() ? nullptr : dynamic_cast<const core::EventIDProvider*>(out[0].get());
    return ids != nullptr ? ids->GetEventID() : std::string();
  };
  pe::Message received = Text(PN("5511888"), PN("5511888"), "oi");
  pe::Message own = Text(PN("5511888"), PN("5511999", 5), "oi");
  own.Info.IsFromMe = true;
  own.Info.ID = "M2";
  // Name-based UUIDs (version 5, the event namespace) of
  // "<channel>→5511888@s.whatsapp.net→5511888@s.whatsapp.net→M1→channel.message_received" and
  // "<channel>→5511888@s.whatsapp.net→5511999@s.whatsapp.net→M2→channel.message_sent", computed with Python's uuid
  // module.
  const std::string first = "5ac7b23f-dc48-5b87-947a-0a9527d21bda";
  EXPECT_EQ(idOf(received), first);
  EXPECT_EQ(idOf(own), "1bb4970e-ed2d-5cbc-84e4-0f9119b23ece");

  clock_.Advance(base::Duration(std::chrono::seconds(90)));
  received.Message->set_conversation("oi de novo");
  received.Info.PushName = "Ana";
  EXPECT_EQ(idOf(received), first);
  // The same sender on another device is the same sender.
  EXPECT_EQ(idOf(Text(PN("5511888"), PN("5511888", 4), "oi")), first);
  // Chat and sender are taken as the node names them, not as the LID map translates them, so the identifier does
  // not depend on what the map knew when the node was handled: the LID whose number the map knows ("<channel>→
  // 777@lid→777@lid→M1→channel.message_received"), without the map, and named beside the number by a node that
  // addresses the number.
  pe::Message byLID = Text(LID("777"), LID("777", 2), "oi");
  const std::string lidID = "a4cee229-2dbc-5aeb-8830-531171bde2cc";
  EXPECT_EQ(idOf(byLID), lidID);
  EXPECT_EQ(idOf(byLID, nullptr, false), lidID);
  pe::Message byNumber = Text(PN("5511888"), PN("5511888", 2), "oi");
  byNumber.Info.SenderAlt = LID("777", 2);
  EXPECT_EQ(idOf(byNumber), lidID);
  // In a group, the member by LID ("<channel>→120363@g.us→777@lid→M1→channel.message_received"), and by number with
  // the LID beside it.
  pe::Message memberByLID = Text(JID{"120363", 0, 0, 0, "g.us"}, LID("777", 2), "oi");
  memberByLID.Info.IsGroup = true;
  EXPECT_EQ(idOf(memberByLID), "408ad368-121c-5a44-8c53-1f1e67e64338");
  pe::Message memberByNumber = memberByLID;
  memberByNumber.Info.Sender = PN("5511888", 2);
  memberByNumber.Info.SenderAlt = LID("777", 2);
  EXPECT_EQ(idOf(memberByNumber), idOf(memberByLID, nullptr, false));
  // A LID the client filled in from its map beside a number the node names alone is not the node's: the node keeps
  // its number's identifier whether the map knew the LID at that handling or not.
  pe::Message numberAlone = Text(PN("5511888"), PN("5511888", 2), "oi");
  const std::string numberID = idOf(numberAlone);
  numberAlone.Info.SenderAlt = LID("777", 2);
  numberAlone.Info.SenderAltFromMap = true;
  EXPECT_EQ(idOf(numberAlone), numberID);
  EXPECT_NE(numberID, lidID);

  const JID group{"120363", 0, 0, 0, "g.us"};
  pe::Message otherID = Text(PN("5511888"), PN("5511888"), "oi");
  otherID.Info.ID = "M3";
  const std::set<std::string> ids{first,
                                  idOf(otherID),
                                  idOf(Text(PN("5511777"), PN("5511777"), "oi")),  // another chat
                                  idOf(Text(group, PN("5511888"), "oi")),
                                  idOf(Text(group, PN("5511777"), "oi"))};  // another member of the group
  EXPECT_EQ(ids.size(), 5u);
  // "<channel>→120363@g.us→5511777@s.whatsapp.net→M1→channel.message_received".
  EXPECT_EQ(idOf(Text(group, PN("5511777", 2), "oi")), "cacbe71a-28ba-5097-bb34-2a88b9db0e43");
}

TEST_F(MessageMapperTest, UnknownLIDsAndAbsentDevicesStayLIDs) {
  for (const pellix::store::Device* device : {static_cast<const pellix::store::Device*>(device_.get()),
                                              static_cast<const pellix::store::Device*>(nullptr)}) {
    auto got = Map(Text(LID("999"), LID("999", 3), "oi"), device);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].payload.find(R"("remoteId":"999@lid","senderId":"999@lid")"), std::string::npos)
        << got[0].payload;
  }
  auto untranslated = Map(Text(LID("777"), LID("777"), "oi"), nullptr);
  EXPECT_NE(untranslated[0].payload.find(R"("senderId":"777@lid")"), std::string::npos);
}

TEST_F(MessageMapperTest, OwnMessageFromThePhoneIsASend) {
  pe::Message m = Text(PN("5511888"), PN("5511999", 5), "x<y");
  m.Info.IsFromMe = true;
  m.Info.ID = "M2";
  auto got = Map(m, device_.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.message_sent");
  EXPECT_EQ(MaskUuid(got[0].payload, "internalMessageId"),
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","messageId":"M2","internalMessageId":"<uuid>",)"
            R"("remoteId":"5511888@s.whatsapp.net","senderId":"5511999@s.whatsapp.net","isGroup":false,)"
            R"("timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z",)"
            R"("observedAt":"2024-03-09T16:05:07.123456789Z","messageType":"TEXT","content":{"text":"x\u003cy"},)"
            R"("platform":"WHATSAPP","platformData":{"isGroup":false},"ownerId":"owner-1"})");
}

class MessageFilterTest : public testing::MapperTest {};

TEST_F(MessageFilterTest, GroupImageWithStoredMediaAndViewOnceFlags) {
  RecordingLocator locator;
  pe::Message m = Text(JID{"120363", 0, 0, 0, "g.us"}, PN("5511777", 4), "");
  m.Message = std::make_shared<WAWebProtobufsE2E::Message>();
  m.Message->mutable_imagemessage()->set_mimetype("image/jpeg");
  m.Info.IsGroup = true;
  m.Info.PushName = "";
  m.IsViewOnceV2 = true;
  m.IsEphemeral = true;
  auto got = Map(m, nullptr, &locator);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(locator.calls, 1);
  EXPECT_EQ(MaskUuid(got[0].payload, "internalMessageId"),
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","messageId":"M1","internalMessageId":"<uuid>",)"
            R"("remoteId":"120363@g.us","senderId":"5511777@s.whatsapp.net","fromMe":false,"author":"HUMAN",)"
            R"("isGroup":true,"timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z",)"
            R"("observedAt":"2024-03-09T16:05:07.123456789Z","messageType":"IMAGE",)"
            R"("content":{"imageMessage":{"mediaPath":"/data/media/ab.jpg","mimetype":"image/jpeg"}},)"
            R"("platform":"WHATSAPP","platformData":{"isEphemeral":true,"isViewOnce":true,"isGroup":true,)"
            R"("pushName":""},"ownerId":"owner-1"})");

  m.IsViewOnceV2 = false;
  m.IsViewOnceV2Extension = true;
  EXPECT_NE(Map(m)[0].payload.find(R"("isViewOnce":false)"), std::string::npos);
  m.IsViewOnce = true;
  EXPECT_NE(Map(m)[0].payload.find(R"("isViewOnce":true)"), std::string::npos);
}

TEST_F(MessageFilterTest, StatusUpdatesAndProtocolMessagesMapToNothing) {
  RecordingLocator locator;
  pe::Message status = Text(JID{"status", 0, 0, 0, "broadcast"}, PN("5511777"), "");
  status.Message->clear_conversation();
  status.Message->mutable_imagemessage();
  EXPECT_TRUE(Map(status, nullptr, &locator).empty());
  EXPECT_EQ(locator.calls, 1);  // its media was still fetched

  pe::Message revoke = Text(PN("5511777"), PN("5511777"), "");
  revoke.Message->clear_conversation();
  revoke.Message->mutable_protocolmessage()->mutable_key()->set_id("M0");
  EXPECT_TRUE(Map(revoke, nullptr, &locator).empty());

  pe::Message empty = Text(PN("5511777"), PN("5511777"), "");
  empty.Message.reset();
  EXPECT_TRUE(Map(empty).empty());
}

TEST_F(MessageFilterTest, EveryMappingDrawsANewInternalID) {
  const pe::Message m = Text(PN("5511777"), PN("5511777"), "oi");
  auto first = Map(m);
  auto second = Map(m);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].payload, second[0].payload);
  EXPECT_EQ(MaskUuid(first[0].payload, "internalMessageId"), MaskUuid(second[0].payload, "internalMessageId"));
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::mapper
