// Answers to retry receipts for Messenger-transport messages: fake peer devices ask again for what the client sent
// and open the version-3 transport record it sends back.
#include <gtest/gtest.h>

#include <map>

#include "pellix/delivery/recent_messages.h"
#include "pellix/proto/waMsgApplication/sub_protocol.h"
#include "pellix/proto/waMsgTransport/payload_decode.h"
#include "pellix/send/messenger_transport.h"
#include "pellix/send/send_test_fixture.h"
#include "pellix/tests/internals.h"
#include "pellix/util/hashutil/hashutil.h"
#include "testkit/pellix/transport_parts.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"

namespace pellix::testing {
namespace {

using binary::Node;
using types::JID;
using Consumer = WAConsumerApplication::ConsumerApplication;
using Application = WAMsgApplication::MessageApplication;
using Metadata = WAMsgApplication::MessageApplication_Metadata;
using Transport = WAMsgTransport::MessageTransport;
using Attrs = std::map<std::string, std::string>;

const JID kPeer{"100077", 0, 0, 0, "msgr"};
const JID kPeer4{"100077", 0, 4, 0, "msgr"};
const JID kOwnPrimary{"15550001", 0, 0, 0, "s.whatsapp.net"};
const JID kGroup{"1203630", 0, 0, 0, "g.us"};

Consumer Text(const std::string& text) {
  Consumer c;
  c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return c;
}

Attrs Texts(const Node& n) {
  Attrs out;
  for (const auto& [k, v] : n.Attrs) out[k] = binary::ValueText(v);
  return out;
}

Bytes ContentOf(const Node& n) {
  if (const auto* b = std::get_if<Bytes>(&n.Content)) return *b;
  return {};
}

class MessengerRetryTest : public SendTest {
 protected:
  // The Messenger peer's two devices and the own primary phone as fake devices, beside the fixture's.
  void SetUp() override {
    SendTest::SetUp();
    for (const auto& jid : {kPeer, kPeer4, kOwnPrimary}) {
      auto fake = testkit::FakeDevice::New(jid);
      ASSERT_TRUE(fake.has_value()) << fake.error().Text();
      service.AddDevice(*fake);
      service.Directory().AddDevice(jid);
    }
    StartClient(service);
  }

  std::string Send(const JID& to, const google::protobuf::Message& content, Metadata* metadata = nullptr) {
    auto [resp, err] = client_->SendFBMessage(ctx_, to, content, metadata);
    EXPECT_TRUE(err.has_value()) << err.error().Text();
    return resp.ID;
  }

  // Sends the device's retry receipt (with `recipient` when set) and returns its "t".
  std::string AskAgain(const JID& device, const std::string& id, int count, bool keys, const JID& group = {},
                       const JID& recipient = {}) {
    auto receipt = service.Device(device)->RetryReceipt(id, count, keys, group);
    EXPECT_TRUE(receipt.has_value());
    if (!receipt) return "";
    if (!recipient.IsEmpty()) receipt->Attrs["recipient"] = recipient;
    EXPECT_TRUE(service.Inject(*receipt));
    return Texts(receipt->GetChildByTag({"retry"})).at("t");
  }

  // The resend of `id` to `device` whose "enc" carries the retry count.
  std::optional<Node> Resend(const std::string& id, const JID& device, int count) {
    return service.WaitFor([&](const Node& n) {
      if (n.Tag != "message" || n.AttrGetter().OptionalString("id") != id) return false;
      auto ag = n.AttrGetter();
      if (ag.OptionalJIDOrEmpty("to") != device && ag.OptionalJIDOrEmpty("participant") != device) return false;
      auto [enc, ok] = n.GetOptionalChildByTag({"enc"});
      return ok && enc.AttrGetter().OptionalInt("count") == count;
    });
  }

  // The transport record the device opened from its `n`-th part (counted from 1), once it has that many.
  Transport Opened(const JID& device, size_t n) {
    EXPECT_TRUE(testkit::Eventually([&] { return service.Device(device)->Received().size() >= n; }));
    auto received = service.Device(device)->Received();
    Transport t;
    if (received.size() < n) return t;
    const auto& part = received[n - 1];
    EXPECT_EQ(part.error, "") << device.String();
    if (!part.plaintext) return t;
    auto opened = testkit::OpenTransport(*part.plaintext);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (opened) t = std::move(*opened);
    return t;
  }

  // The application record the transport record carries, at the versions of this transport.
  static Application ApplicationOf(const Transport& t) {
    EXPECT_EQ(t.payload().applicationpayload().version(), 2);
    EXPECT_TRUE(t.payload().has_futureproof());
    EXPECT_EQ(t.payload().futureproof(), WACommon::PLACEHOLDER);
    Application app;
    auto s = WAMsgTransport::DecodeFB(&t.payload(), app);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return app;
  }
  static std::string TextOf(const Application& app) {
    Consumer c;
    auto s = WAMsgApplication::Decode(&app.payload().subprotocol(), c);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return c.payload().content().messagetext().text();
  }

  bool Acked(const std::string& id) {
    return service
        .WaitFor([&](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id; })
        .has_value();
  }
};

TEST_F(MessengerRetryTest, PeerDeviceOpensTheResentTransportRecord) {
  // kPeer4 has answered its session; kPeer has one the client opened with its send and never saw answered.
  EstablishFrom(service, kPeer4);
  Metadata metadata;
  const std::string id = Send(kPeer, Text("hello again"), &metadata);
  ASSERT_EQ(metadata.frankingkey().size(), 32u);
  struct Step {
    JID device;
    int count;
    bool keys;
    std::string wantType;  // of the "enc"
    int wantFetches;       // pre-key fetches so far
  };
  // The first retry keeps the session; the second brings keys and is answered over a session built from them; a
  // second retry without keys from a device never rebuilt fetches them.
  const std::vector<Step> steps = {
      {kPeer4, 1, false, "msg", 0},
      {kPeer4, 2, true, "pkmsg", 0},
      {kPeer, 2, false, "pkmsg", 1},
  };
  std::map<std::string, size_t> parts = {{kPeer.String(), 1}, {kPeer4.String(), 1}};
  for (const auto& step : steps) {
    const std::string t = AskAgain(step.device, id, step.count, step.keys);
    auto resend = Resend(id, step.device, step.count);
    ASSERT_TRUE(resend.has_value()) << step.device.String() << " " << step.count;
    EXPECT_EQ(Texts(*resend), (Attrs{{"to", step.device.String()},
                                     {"type", "text"},
                                     {"id", id},
                                     {"t", t},
                                     {"device_fanout", "false"}}));
    EXPECT_EQ(Tags(*resend), (std::vector<std::string>{"enc", "franking"}));
    EXPECT_EQ(Texts(resend->GetChildByTag({"enc"})),
              (Attrs{{"v", "3"}, {"type", step.wantType}, {"count", std::to_string(step.count)}}));

    const Transport t3 = Opened(step.device, ++parts[step.device.String()]);
    const Application app = ApplicationOf(t3);
    EXPECT_EQ(TextOf(app), "hello again");
    EXPECT_EQ(app.metadata().frankingkey(), metadata.frankingkey());
    EXPECT_FALSE(t3.protocol().integral().has_dsm());
    EXPECT_FALSE(t3.protocol().ancillary().has_skdm());
    // The tag is the HMAC of the application record under its franking key.
    EXPECT_EQ(ContentOf(resend->GetChildByTag({"franking", "franking_tag"})),
              hashutil::HMACSHA256(AsBytes(metadata.frankingkey()),
                                   AsBytes(t3.payload().applicationpayload().payload())));
    EXPECT_TRUE(Acked(id));
    EXPECT_EQ(lines_->Count("Fetching prekeys"), step.wantFetches);
  }
  EXPECT_EQ(lines_->Count("Fetching prekeys for 100077@msgr for handling retry receipt with no prekey bundle because "
                          "retry count > 1 and over an hour since last recreation"),
            1);
  EXPECT_EQ(lines_->Count("Sent retry #2 for 100077@msgr/" + id + " to 100077:4@msgr"), 1);
  EXPECT_EQ(lines_->Count("Failed to handle retry receipt"), 0);
  EXPECT_TRUE(service.Problems().empty()) << service.Problems().front();
}

TEST_F(MessengerRetryTest, StanzaTypeAndMediaTypeComeFromTheConsumerMessage) {
  struct Case {
    std::string name;
    std::function<void(Consumer::Content&)> fill;  // null: an armadillo record
    std::string wantType;
    std::string wantMediaType;  // "" for none
  };
  const std::vector<Case> cases = {
      {"text", [](Consumer::Content& c) { c.mutable_messagetext()->set_text("x"); }, "text", ""},
      {"image", [](Consumer::Content& c) { c.mutable_imagemessage(); }, "media", "image"},
      {"voice note", [](Consumer::Content& c) { c.mutable_audiomessage()->set_ptt(true); }, "media", "ptt"},
      // Only the hint to hide a failed decryption is set for a reaction; a resend carries none.
      {"reaction", [](Consumer::Content& c) { c.mutable_reactionmessage()->set_text("+"); }, "reaction", ""},
      // Not a consumer message: sent as a document, resent as text.
      {"armadillo", nullptr, "text", ""},
  };
  size_t parts = 0;
  for (const auto& c : cases) {
    std::string id;
    if (c.fill) {
      Consumer content;
      c.fill(*content.mutable_payload()->mutable_content());
      id = Send(kPeer, content);
    } else {
      id = Send(kPeer, WAArmadilloApplication::Armadillo{});
    }
    ++parts;
    AskAgain(kPeer4, id, 1, false);
    auto resend = Resend(id, kPeer4, 1);
    ASSERT_TRUE(resend.has_value()) << c.name;
    EXPECT_EQ(Texts(*resend).at("type"), c.wantType) << c.name;
    Attrs wantEnc{{"v", "3"}, {"type", "pkmsg"}, {"count", "1"}};
    if (!c.wantMediaType.empty()) wantEnc["mediatype"] = c.wantMediaType;
    EXPECT_EQ(Texts(resend->GetChildByTag({"enc"})), wantEnc) << c.name;
    const Application app = ApplicationOf(Opened(kPeer4, ++parts));
    EXPECT_EQ(app.payload().subprotocol().has_armadillo(), !c.fill) << c.name;
  }
}

TEST_F(MessengerRetryTest, OwnDeviceGetsTheCopyNote) {
  const std::string id = Send(kPeer, Text("for the peer"));
  AskAgain(kOwnPrimary, id, 1, false, {}, kPeer);
  auto resend = Resend(id, kOwnPrimary, 1);
  ASSERT_TRUE(resend.has_value());
  auto attrs = Texts(*resend);
  EXPECT_EQ(attrs.at("recipient"), "100077@msgr");
  EXPECT_EQ(attrs.at("device_fanout"), "false");
  const Transport t = Opened(kOwnPrimary, 2);
  EXPECT_EQ(TextOf(ApplicationOf(t)), "for the peer");
  ASSERT_TRUE(t.protocol().integral().has_dsm());
  EXPECT_EQ(t.protocol().integral().dsm().destinationjid(), "100077@msgr");
  EXPECT_TRUE(t.protocol().integral().dsm().has_phash());
  EXPECT_EQ(t.protocol().integral().dsm().phash(), "");
}

TEST_F(MessengerRetryTest, GroupResendCarriesTheSenderKeyInTheRequestersRecord) {
  // A group message of this transport as the send path keeps it, sent to the peer.
  Metadata metadata;
  auto app = send::buildMessageApplication(Text("to the group"), metadata);
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(Internals(*client_)
                  .recentMessages()
                  .addRecentMessage(ctx_, kGroup, "GRPFB", nullptr, std::make_shared<const Application>(*app), {kPeer})
                  .has_value());
  // A member and one of the account's own devices alike get the sender key and no copy note, as a group message
  // of the standard transport does.
  for (const JID& device : {kPeer4, kOwnPrimary}) {
    AskAgain(device, "GRPFB", 1, true, kGroup);
    auto resend = Resend("GRPFB", device, 1);
    ASSERT_TRUE(resend.has_value()) << device.String();
    auto attrs = Texts(*resend);
    EXPECT_EQ(attrs.at("to"), "1203630@g.us");
    EXPECT_EQ(attrs.at("participant"), device.String());
    EXPECT_FALSE(attrs.contains("device_fanout"));
    EXPECT_EQ(Tags(*resend), (std::vector<std::string>{"enc", "franking"}));
    const Transport t = Opened(device, 1);
    EXPECT_EQ(TextOf(ApplicationOf(t)), "to the group");
    EXPECT_EQ(t.protocol().ancillary().skdm().groupid(), "1203630@g.us");
    EXPECT_FALSE(t.protocol().ancillary().skdm().axolotlsenderkeydistributionmessage().empty());
    EXPECT_FALSE(t.protocol().integral().has_dsm()) << device.String();
  }
  EXPECT_EQ(lines_->Count("Failed to handle retry receipt"), 0);
}

TEST_F(MessengerRetryTest, ConsumerMessageOfAnotherVersionIsNotResent) {
  Metadata metadata;
  auto app = send::buildMessageApplication(Text("v2"), metadata);
  ASSERT_TRUE(app.has_value());
  app->mutable_payload()->mutable_subprotocol()->mutable_consumermessage()->set_version(2);
  ASSERT_TRUE(Internals(*client_)
                  .recentMessages()
                  .addRecentMessage(ctx_, kPeer, "OLDVER", nullptr, std::make_shared<const Application>(*app))
                  .has_value());
  AskAgain(kPeer4, "OLDVER", 1, false);
  ASSERT_TRUE(Acked("OLDVER"));
  EXPECT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Failed to handle retry receipt for 100077@msgr/OLDVER from 100077:4@msgr: failed to decode "
                         "consumer message for retry: unsupported subprotocol version 2 in "
                         "WAConsumerApplication.ConsumerApplication (expected 1)") == 1;
  }));
  for (const auto& n : service.Session(0)->Received()) EXPECT_FALSE(n.Tag == "message") << n.String();
}

}  // namespace
}  // namespace pellix::testing
