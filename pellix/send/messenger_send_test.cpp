// Messenger-transport sends of a real client to fake peer devices that decrypt every part and open the transport
// records, against the scripted service.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>

#include "pellix/binary/codec.h"
#include "pellix/errors.h"
#include "pellix/proto/waMsgApplication/sub_protocol.h"
#include "pellix/proto/waMsgTransport/payload_decode.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/send/send_test_fixture.h"
#include "pellix/tests/internals.h"
#include "pellix/usync/device_lists.h"
#include "pellix/util/hashutil/hashutil.h"
#include "testkit/pellix/transport_parts.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"

namespace pellix::testing {
namespace {

using Consumer = WAConsumerApplication::ConsumerApplication;
using Metadata = WAMsgApplication::MessageApplication_Metadata;
using Transport = WAMsgTransport::MessageTransport;

// Drives a real client against a scripted service and checks each send from both ends: the stanza
// the service recorded and the records the fake devices decrypted. Start registers the devices and
// connects, so node hooks, routes and extra directory entries are set up before it. After a send,
// MessageNode finds the stanza by the response id, while Parts, Application and ConsumerOf open a
// delivery layer by layer down to its content. Deliveries pile up per device during a test, so a
// later send is found by its index.
const types::JID kPeer{"100077", 0, 0, 0, "msgr"};
// Equal to kPeer, because device 0 and the bare user are the same address; this name is used where
// a device is meant.
const types::JID kPeer0 = kPeer;
// The third value is the device number, so this prints as "100077:4@msgr".
const types::JID kPeer4{"100077", 0, 4, 0, "msgr"};
const types::JID kOwnPrimary{"15550001", 0, 0, 0, "s.whatsapp.net"};
const types::JID kGroup{"1203630", 0, 0, 0, "g.us"};

// The smallest consumer record with readable content, for tests where the kind of content does not
// matter.
Consumer Text(const std::string& text) {
  Consumer c;
  c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(text);
  return c;
}

using Attrs = std::map<std::string, std::string>;

// Attributes as texts (addresses in their text form), to compare whole.
Attrs Texts(const binary::AttrMap& attrs) {
  Attrs out;
  for (const auto& [k, v] : attrs) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      out[k] = *s;
    } else if (const auto* j = std::get_if<types::JID>(&v)) {
      out[k] = j->String();
    } else {
      // Other value kinds keep their key under one marker, so an unexpected attribute still breaks
      // a whole-map comparison.
      out[k] = "<other>";
    }
  }
  return out;
}

// Gives empty bytes when the node holds something other than bytes, so callers that need content
// check the size first.
Bytes ContentOf(const binary::Node& n) {
  if (const auto* b = std::get_if<Bytes>(&n.Content)) return *b;
  return {};
}

// What one fake device received: the part's type and the transport record it decrypted to.
struct Part {
  std::string type;
  Transport transport;
};

// Adds the Messenger peer's devices to the shared send fixture, along with helpers that open what
// those devices received. Tests that need a connected client call Start themselves, after any
// service setup that must precede the connection.
class MessengerSendTest : public SendTest {
 protected:
  // A Messenger peer with two devices and the own primary phone as fake devices; the sending device is listed in the
  // directory too, so that skipping it is seen. `configure` sets client options before the connect.
  void Start(const std::function<void(Client&)>& configure = {}) {
    for (const auto& jid : {kPeer0, kPeer4, kOwnPrimary}) {
      // Each address needs both registrations: the fake device answers with keys and decrypts,
      // while the directory entry lets the client discover it.
      auto fake = testkit::FakeDevice::New(jid);
      ASSERT_TRUE(fake.has_value()) << fake.error().Text();
      service.AddDevice(*fake);
      service.Directory().AddDevice(jid);
    }
    service.Directory().AddDevice(kOwn);
    StartClient(service, configure);
  }

  // Opens everything the device has received so far, in order of arrival. Each call starts again
  // from the first delivery, so after two direct sends the second one is at index 1.
  std::vector<Part> Parts(const types::JID& device) {
    std::vector<Part> out;
    for (const auto& d : service.Device(device)->Received()) {
      EXPECT_TRUE(d.error.empty()) << device.String() << ": " << d.error;
      // The entry is kept even when decryption or opening fails, with an empty transport record,
      // so that counts and indexes still match the deliveries.
      Part p{d.type, {}};
      if (d.plaintext) {
        auto t = testkit::OpenTransport(*d.plaintext);
        EXPECT_TRUE(t.has_value()) << device.String() << ": " << t.error().Text();
        if (t) p.transport = std::move(*t);
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // The application record inside a transport record, checked to be at the versions this transport uses.
  static WAMsgApplication::MessageApplication Application(const Transport& t) {
    EXPECT_EQ(t.payload().applicationpayload().version(), 2);
    // Presence is checked apart from the value because a protobuf getter also returns a value for
    // an unset field.
    EXPECT_TRUE(t.payload().has_futureproof());
    EXPECT_EQ(t.payload().futureproof(), WACommon::PLACEHOLDER);
    WAMsgApplication::MessageApplication app;
    auto s = WAMsgTransport::DecodeFB(&t.payload(), app);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_TRUE(app.payload().subprotocol().has_futureproof());
    return app;
  }
  // Last step of the unwrapping: decodes the consumer record out of the sub-protocol. A failed
  // expectation does not stop the test, so the caller may get an empty record after a reported
  // failure.
  static Consumer ConsumerOf(const WAMsgApplication::MessageApplication& app) {
    Consumer c;
    EXPECT_EQ(app.payload().subprotocol().consumermessage().version(), 1);
    auto s = WAMsgApplication::Decode(&app.payload().subprotocol(), c);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return c;
  }
};

// Follows one text message from the returned response through the stanza to each device's
// decrypted record, then sends the same text again to see which values are new per send.
TEST_F(MessengerSendTest, DirectSendGivesEveryDeviceItsTransportRecord) {
  Start();
  // One device has answered a session already; the others get pre-key messages from fetched bundles.
  EstablishFrom(service, kPeer4);
  // Looked up with at(), so a participant outside this map throws and fails the test instead of
  // passing unnoticed.
  const std::map<std::string, std::string> wantType = {
      {"100077@msgr", "pkmsg"}, {"100077:4@msgr", "msg"}, {"15550001@s.whatsapp.net", "pkmsg"}};
  Metadata metadata;
  auto [resp, err] = client_->SendFBMessage(ctx_, kPeer, Text("hello"), &metadata);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  // The fixed "3EB0" and 18 upper-case hex digits make an id of 22 characters.
  EXPECT_TRUE(std::regex_match(resp.ID, std::regex("^3EB0[0-9A-F]{18}$"))) << resp.ID;
  // SendFBMessage does not fill in the sender or the chat; the timestamp comes from the ack.
  EXPECT_TRUE(resp.Sender.IsEmpty());
  EXPECT_TRUE(resp.Chat.IsEmpty());
  EXPECT_FALSE(resp.Timestamp.IsZero());
  // The key was generated during the send and written back through the caller's pointer.
  ASSERT_EQ(metadata.frankingkey().size(), 32u);
  // An unset version would also read as 0, so only the presence check shows that it was written.
  ASSERT_TRUE(metadata.has_frankingversion());
  EXPECT_EQ(metadata.frankingversion(), 0);

  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  auto ag = stanza->AttrGetter();
  EXPECT_EQ(ag.JID("to"), kPeer);
  EXPECT_EQ(ag.String("type"), "text");
  EXPECT_FALSE(stanza->Attrs.contains("edit"));
  EXPECT_FALSE(stanza->Attrs.contains("phash"));
  EXPECT_EQ(Tags(*stanza), (std::vector<std::string>{"participants", "franking", "trace"}));
  std::vector<std::string> to;
  for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) {
    to.push_back(t.AttrGetter().JID("jid").String());
    const auto& enc = t.GetChildByTag({"enc"});
    // The whole attribute map is compared, so a stray "mediatype" or "decrypt-fail" on a plain
    // text would fail here.
    EXPECT_EQ(Texts(enc.Attrs), (Attrs{{"v", "3"}, {"type", wantType.at(to.back())}}));
  }
  // The peer's devices and the own phone; never the sending device.
  EXPECT_EQ(to, (std::vector<std::string>{"100077@msgr", "100077:4@msgr", "15550001@s.whatsapp.net"}));
  const Bytes requestID = ContentOf(stanza->GetChildByTag({"trace", "request_id"}));
  ASSERT_EQ(requestID.size(), 16u);
  // In a UUID the high four bits of byte 6 hold the version, and 4 is the random kind: a byte of
  // 0x4A shifted right by four gives 4.
  EXPECT_EQ(requestID[6] >> 4, 4);

  std::string application;
  for (const auto& device : {kPeer0, kPeer4, kOwnPrimary}) {
    auto parts = Parts(device);
    ASSERT_EQ(parts.size(), 1u) << device.String();
    EXPECT_EQ(parts[0].type, wantType.at(device.String()));
    const auto& t = parts[0].transport;
    auto app = Application(t);
    EXPECT_EQ(app.metadata().frankingkey(), metadata.frankingkey());
    EXPECT_TRUE(app.metadata().has_frankingversion());
    EXPECT_EQ(ConsumerOf(app).payload().content().messagetext().text(), "hello");
    // Overwritten on each pass, so the tag check after the loop uses the bytes that the last
    // device, the own phone, decrypted. A matching tag therefore shows that the record arrived as
    // it was signed.
    application = t.payload().applicationpayload().payload();
    EXPECT_TRUE(t.protocol().has_ancillary());
    EXPECT_FALSE(t.protocol().ancillary().has_skdm());
    EXPECT_FALSE(t.protocol().ancillary().has_backupdirective());
    // The own phone is not the recipient, so its copy must name the chat the message belongs to.
    // The peer's devices get no such field.
    if (device == kOwnPrimary) {
      ASSERT_TRUE(t.protocol().integral().has_dsm());
      EXPECT_EQ(t.protocol().integral().dsm().destinationjid(), "100077@msgr");
      // The getter returns an empty text for an unset field too, so presence is checked
      // separately.
      EXPECT_TRUE(t.protocol().integral().dsm().has_phash());
      EXPECT_EQ(t.protocol().integral().dsm().phash(), "");
    } else {
      EXPECT_FALSE(t.protocol().integral().has_dsm()) << device.String();
    }
  }
  // The tag is the HMAC of the application record under the franking key.
  EXPECT_EQ(ContentOf(stanza->GetChildByTag({"franking", "franking_tag"})),
            hashutil::HMACSHA256(AsBytes(metadata.frankingkey()), AsBytes(application)));

  // The entry is found by chat and message id. Only the fb side is set, because SendFBMessage
  // passes a null pointer for the other kind of message.
  auto recent = Internals(*client_).recentMessages().getRecentMessage(kPeer, resp.ID);
  ASSERT_TRUE(recent.fb);
  EXPECT_FALSE(recent.wa);
  EXPECT_EQ(recent.fb->metadata().frankingkey(), metadata.frankingkey());

  // The same content again has a new franking key, tag and request id; sessions not yet answered still send
  // pre-key messages.
  Metadata second;
  auto [resp2, err2] = client_->SendFBMessage(ctx_, kPeer, Text("hello"), &second);
  ASSERT_TRUE(err2.has_value()) << err2.error().Text();
  auto stanza2 = MessageNode(service, resp2.ID);
  ASSERT_TRUE(stanza2.has_value());
  // The expected types are unchanged: kPeer4 has an established session and gets "msg", while the
  // other two have not answered and get "pkmsg" again.
  for (const auto& t : stanza2->GetChildByTag({"participants"}).GetChildren()) {
    EXPECT_EQ(t.GetChildByTag({"enc"}).AttrGetter().String("type"),
              wantType.at(t.AttrGetter().JID("jid").String()));
  }
  EXPECT_NE(second.frankingkey(), metadata.frankingkey());
  EXPECT_NE(ContentOf(stanza2->GetChildByTag({"franking", "franking_tag"})),
            ContentOf(stanza->GetChildByTag({"franking", "franking_tag"})));
  EXPECT_NE(ContentOf(stanza2->GetChildByTag({"trace", "request_id"})), requestID);
  for (const auto& device : {kPeer0, kPeer4, kOwnPrimary}) {
    auto parts = Parts(device);
    // Index 0 is still the first send and index 1 is the one just made.
    ASSERT_EQ(parts.size(), 2u) << device.String();
    EXPECT_EQ(parts[1].type, wantType.at(device.String()));
    EXPECT_EQ(Application(parts[1].transport).metadata().frankingkey(), second.frankingkey());
  }
  // Checked last, so that it covers both sends.
  EXPECT_TRUE(service.Problems().empty());
}

// One unreachable device must not fail the whole send: it is logged and skipped while the
// remaining devices get their parts.
TEST_F(MessengerSendTest, DeviceWithoutSessionOrBundleIsLeftOut) {
  // Listed, but no device answers for it: no session and no bundle.
  const types::JID ghost{"100077", 0, 9, 0, "msgr"};
  // Only the directory knows this address. The client therefore tries to encrypt for it, but no
  // fake device was added to supply keys.
  service.Directory().AddDevice(ghost);
  Start();
  auto [resp, err] = client_->SendFBMessage(ctx_, kPeer, Text("partial"));
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  std::vector<std::string> to;
  for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) {
    to.push_back(t.AttrGetter().JID("jid").String());
  }
  // The order of the remaining devices is unchanged and device 9 leaves no empty entry behind.
  EXPECT_EQ(to, (std::vector<std::string>{"100077@msgr", "100077:4@msgr", "15550001@s.whatsapp.net"}));
  // The line names both the message id and the device, and a count of exactly 1 shows that the
  // failure is reported once per send.
  EXPECT_EQ(lines_->Count("Failed to encrypt " + resp.ID + " for 100077:9@msgr: " + std::string(ErrNoSession.Text())),
            1);
  EXPECT_EQ(Parts(kPeer4).size(), 1u);
}

// Sends one message of each kind and compares the attributes on the message node, on each device's
// enc node and on the optional meta node.
TEST_F(MessengerSendTest, ContentKindsGiveTheirAttributes) {
  Start();
  struct Case {
    std::string name;
    // A factory rather than a message, because the cases are copied out of an initializer list and
    // a unique_ptr cannot be copied.
    std::function<std::unique_ptr<google::protobuf::Message>()> content;
    Attrs message;  // beside "id" and "to"
    Attrs enc;      // beside "v" and "type"
    // Without a value, the stanza must have no meta node at all.
    std::optional<Attrs> meta;
  };
  // Turns a function that fills in a consumer record into a factory returning the base message
  // type, so these cases fit the same field as the armadillo one.
  auto consumer = [](std::function<void(Consumer&)> fill) {
    return [fill] {
      auto c = std::make_unique<Consumer>();
      fill(*c);
      return std::unique_ptr<google::protobuf::Message>(std::move(c));
    };
  };
  // The armadillo case has to stay first, since the check after the loop takes the first part that
  // kPeer4 received.
  const std::vector<Case> cases = {
      {"armadillo", [] { return std::make_unique<WAArmadilloApplication::Armadillo>(); },
       {{"type", "media"}}, {{"mediatype", "document"}}, std::nullopt},
      {"reaction", consumer([](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_reactionmessage(); }),
       {{"type", "reaction"}}, {{"decrypt-fail", "hide"}},
       Attrs{{"decrypt-fail", "hide"}}},
      {"revoke of own message",
       consumer([](Consumer& c) {
         // The flag selects the edit attribute: true gives "7" here, and false gives "8" in the
         // next case.
         c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(true);
       }),
       {{"type", "text"}, {"edit", "7"}}, {{"decrypt-fail", "hide"}},
       Attrs{{"decrypt-fail", "hide"}}},
      {"revoke of another's message",
       consumer([](Consumer& c) {
         // Set explicitly to false, so the key says outright that the message is someone else's.
         c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(false);
       }),
       {{"type", "text"}, {"edit", "8"}}, {{"decrypt-fail", "hide"}},
       Attrs{{"decrypt-fail", "hide"}}},
      {"voice note",
       consumer([](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_audiomessage()->set_ptt(true); }),
       {{"type", "media"}}, {{"mediatype", "ptt"}}, std::nullopt},
      {"poll creation",
       consumer([](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_pollcreationmessage(); }),
       {{"type", "poll"}}, {}, Attrs{{"polltype", "creation"}}},
      {"poll vote", consumer([](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_pollupdatemessage(); }),
       {{"type", "poll"}}, {{"decrypt-fail", "hide"}},
       Attrs{{"polltype", "vote"}, {"decrypt-fail", "hide"}}},
  };
  for (const auto& c : cases) {
    auto content = c.content();
    auto [resp, err] = client_->SendFBMessage(ctx_, kPeer, *content);
    ASSERT_TRUE(err.has_value()) << c.name << ": " << err.error().Text();
    auto stanza = MessageNode(service, resp.ID);
    ASSERT_TRUE(stanza.has_value()) << c.name;
    // The id differs on each send and the destination is the same in all cases, so both are added
    // here instead of being repeated in the table.
    Attrs want = c.message;
    want["id"] = resp.ID;
    want["to"] = kPeer.String();
    EXPECT_EQ(Texts(stanza->Attrs), want) << c.name;
    const auto participants = stanza->GetChildByTag({"participants"}).GetChildren();
    // Two peer devices and the own phone; the count also keeps the loop below from passing over an
    // empty list.
    EXPECT_EQ(participants.size(), 3u) << c.name;
    for (const auto& t : participants) {
      Attrs attrs = Texts(t.GetChildByTag({"enc"}).Attrs);
      // The type depends on the state of the session with each device, not on the content, so it
      // is left out of this comparison.
      attrs.erase("type");
      Attrs wantEnc = c.enc;
      wantEnc["v"] = "3";
      EXPECT_EQ(attrs, wantEnc) << c.name << " " << t.AttrGetter().JID("jid").String();
    }
    auto tags = Tags(*stanza);
    if (c.meta) {
      // When present, the meta node sits between the participants and the franking node. The
      // assertion stops the test before the attributes of a missing node would be read.
      ASSERT_EQ(tags, (std::vector<std::string>{"participants", "meta", "franking", "trace"})) << c.name;
      EXPECT_EQ(Texts(stanza->GetChildByTag({"meta"}).Attrs), *c.meta) << c.name;
    } else {
      EXPECT_EQ(tags, (std::vector<std::string>{"participants", "franking", "trace"})) << c.name;
    }
  }
  // The armadillo record travels as the armadillo sub-protocol.
  auto first = Parts(kPeer4).front();
  auto app = Application(first.transport);
  // Choosing the sub-protocol is what tells the receiver how to decode the payload, so the
  // armadillo field must be set here, not the consumer one.
  EXPECT_TRUE(app.payload().subprotocol().has_armadillo());
  EXPECT_EQ(app.payload().subprotocol().armadillo().version(), 1);
}

// Each group send reaches a member as two parts: one encrypted for that device alone, carrying the
// sender key, and one shared by the group, carrying the content. The first has to be processed
// before the second can be decrypted.
TEST_F(MessengerSendTest, GroupMembersTakeTheSenderKeyFromTheirRecordThenOpenTheGroupPart) {
  Start();
  // Members are listed as users without device numbers; the client expands them to devices through
  // the directory.
  neighbours_->SetGroup(kGroup, send::GroupInfo{"", false, {kPeer, kOwn.ToNonAD()}});
  std::vector<std::string> ids;
  for (const std::string caption : {"first", "second"}) {
    Consumer content;
    content.mutable_payload()->mutable_content()->mutable_imagemessage()->mutable_caption()->set_text(caption);
    auto [resp, err] = client_->SendFBMessage(ctx_, kGroup, content);
    ASSERT_TRUE(err.has_value()) << err.error().Text();
    ids.push_back(resp.ID);
    auto stanza = MessageNode(service, resp.ID);
    ASSERT_TRUE(stanza.has_value());
    auto ag = stanza->AttrGetter();
    EXPECT_EQ(ag.String("type"), "media");
    // The hash also covers the sending device kOwn, beside the three devices that have a fake
    // behind them.
    EXPECT_EQ(ag.String("phash"), usync::participantListHashV2({kPeer0, kPeer4, kOwnPrimary, kOwn}));
    // The shared enc node comes last, which is why the next check reads the last child.
    EXPECT_EQ(Tags(*stanza), (std::vector<std::string>{"participants", "franking", "trace", "enc"}));
    EXPECT_EQ(Texts(stanza->GetChildren().back().Attrs),
              (Attrs{{"v", "3"}, {"type", "skmsg"}, {"mediatype", "image"}}));
    for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) {
      // The media type belongs to the part with the image, so the key-carrying parts do not have
      // it.
      EXPECT_FALSE(t.GetChildByTag({"enc"}).Attrs.contains("mediatype"));
    }
  }
  for (const auto& member : {kPeer0, kPeer4, kOwnPrimary}) {
    auto parts = Parts(member);
    // Two sends with two parts each. A repeated send still delivers the sender key again.
    ASSERT_EQ(parts.size(), 4u) << member.String();
    for (size_t i = 0; i < 2; ++i) {
      // The parts alternate: for i = 0 the key is at index 0 and the content at 1, and for i = 1
      // they are at 2 and 3.
      const auto& own = parts[2 * i].transport;
      EXPECT_NE(parts[2 * i].type, "skmsg");
      // The content travels only in the shared part; this record exists to hand over the key.
      EXPECT_FALSE(own.has_payload());
      EXPECT_EQ(own.protocol().ancillary().skdm().groupid(), "1203630@g.us");
      EXPECT_FALSE(own.protocol().ancillary().skdm().axolotlsenderkeydistributionmessage().empty());
      // Only the own phone needs to be told the destination, and here that is the group instead of
      // a user.
      EXPECT_EQ(own.protocol().integral().has_dsm(), member == kOwnPrimary);
      if (member == kOwnPrimary) {
        EXPECT_EQ(own.protocol().integral().dsm().destinationjid(), "1203630@g.us");
      }

      const auto& shared = parts[2 * i + 1];
      EXPECT_EQ(shared.type, "skmsg");
      // One ciphertext serves all the members, so it can hold neither a device's own destination
      // note nor the sender key needed to open it.
      EXPECT_FALSE(shared.transport.protocol().integral().has_dsm());
      EXPECT_FALSE(shared.transport.protocol().ancillary().has_skdm());
      const auto& backup = shared.transport.protocol().ancillary().backupdirective();
      // The directive refers to the message by its id, so the two sends must carry different ones,
      // in sending order.
      EXPECT_EQ(backup.messageid(), ids[i]);
      EXPECT_EQ(backup.actiontype(), Transport::Protocol::Ancillary::BackupDirective::UPSERT);
      EXPECT_EQ(ConsumerOf(Application(shared.transport)).payload().content().imagemessage().caption().text(),
                i == 0 ? "first" : "second");
    }
  }
}

// Each case must fail with its exact text and without a message node reaching the service. The
// cases stop at different depths, from the argument check at the start of SendFBMessage to the
// group lookup inside the group path.
TEST_F(MessengerSendTest, RefusedSends) {
  Start();
  struct Case {
    std::string name;
    types::JID to;
    std::function<std::unique_ptr<google::protobuf::Message>()> content;
    std::vector<SendRequestExtra> extra;
    std::string error;
  };
  auto text = [] { return std::unique_ptr<google::protobuf::Message>(new Consumer(Text("x"))); };
  SendRequestExtra peer;
  // The peer flag also lifts the ban on device addresses, so these cases get past that check and
  // are refused when the destination is chosen.
  peer.Peer = true;
  const std::vector<Case> cases = {
      {"not an application record", kPeer, [] { return std::make_unique<WAWebProtobufsE2E::Message>(); }, {},
       "unsupported message type WAWebProtobufsE2E.Message"},
      {"two extras", kPeer, text, {SendRequestExtra{}, SendRequestExtra{}},
       "only one extra parameter may be provided to SendMessage"},
      {"device part", kPeer4, text, {}, std::string(ErrRecipientADJID.Text())},
      {"peer to a Messenger user", kPeer, text, {peer}, "peer messages to fb are not yet supported"},
      {"peer to a user", kOwnPrimary, text, {peer}, "peer messages to fb are not yet supported"},
      {"newsletter", types::JID{"1", 0, 0, 0, "newsletter"}, text, {},
       "can't send message to unknown server newsletter"},
      {"lid", types::JID{"1", 0, 0, 0, "lid"}, text, {}, "can't send message to unknown server lid"},
      {"unknown group", types::JID{"9", 0, 0, 0, "g.us"}, text, {}, "failed to get group members: unknown group"},
  };
  for (const auto& c : cases) {
    Metadata metadata;
    // The temporary that owns the message lives until the end of this full expression, so the
    // reference stays valid during the call.
    auto [resp, err] = client_->SendFBMessage(ctx_, c.to, *c.content(), &metadata, c.extra);
    ASSERT_FALSE(err.has_value()) << c.name;
    EXPECT_EQ(err.error().Text(), c.error) << c.name;
  }
  // The text has the server name appended, yet the error still matches ErrUnknownServer because
  // that is attached as its cause.
  EXPECT_TRUE(client_->SendFBMessage(ctx_, types::JID{"1", 0, 0, 0, "lid"}, Text("x"))
                  .second.error()
                  .Is(ErrUnknownServer));
  // Refused before the application record was built: the caller's metadata is untouched.
  Metadata untouched;
  client_->SendFBMessage(ctx_, kPeer, WAWebProtobufsE2E::Message{}, &untouched);
  EXPECT_FALSE(untouched.has_frankingkey());
  // Runs after all the refused sends, so a message from any of them would show up here.
  for (const auto& n : service.Session(0)->Received()) EXPECT_NE(n.Tag, "message");
}

// A client configured for Messenger: numeric message ids on both send paths, pre-key messages without the device
// identity, and no privacy settings to fetch (the service would answer with some).
TEST_F(MessengerSendTest, MessengerModeSends) {
  // Atomic because the route handler can run on a different thread from the test body.
  std::atomic<int> privacyQueries{0};
  service.Route({"privacy", "get", "privacy"}, [&](testkit::ScriptedSession& s, const binary::Node& n) {
    ++privacyQueries;
    s.Send(testkit::ScriptedService::Result(
        n, binary::NodeList{binary::Node{
               "privacy", {},
               binary::NodeList{binary::Node{
                   "category", {{"name", std::string("last")}, {"value", std::string("contacts")}}, {}}}}}));
  });
  // The configuration has to be in place before the client connects, so it goes through the
  // callback of Start.
  Start([&](Client& c) {
    c.MessengerConfig = pellix::MessengerConfig{
        .UserAgent = "", .BaseURL = "https://messenger.test", .WebsocketURL = service.Endpoint().ChatURL};
  });
  // Decimal digits without a leading zero: "120" matches, while "012" and the default "3EB0" form
  // do not.
  const std::regex numeric("^[1-9][0-9]*$");
  EXPECT_TRUE(std::regex_match(client_->GenerateMessageID(), numeric));

  auto [fb, fbErr] = client_->SendFBMessage(ctx_, kPeer, Text("hello"));
  ASSERT_TRUE(fbErr.has_value()) << fbErr.error().Text();
  EXPECT_TRUE(std::regex_match(fb.ID, numeric)) << fb.ID;
  auto fbStanza = MessageNode(service, fb.ID);
  ASSERT_TRUE(fbStanza.has_value());
  // The list is exact, so a node carrying the device identity would fail here even though the
  // parts are pre-key messages.
  EXPECT_EQ(Tags(*fbStanza), (std::vector<std::string>{"participants", "franking", "trace"}));
  for (const auto& t : fbStanza->GetChildByTag({"participants"}).GetChildren()) {
    // No device has answered yet, so all the parts are pre-key messages, and plain text adds no
    // further attributes.
    EXPECT_EQ(Texts(t.GetChildByTag({"enc"}).Attrs), (Attrs{{"v", "3"}, {"type", "pkmsg"}}));
  }

  // The ordinary path: fresh sessions give pre-key messages, and still no identity goes with them.
  WAWebProtobufsE2E::Message plain;
  plain.set_conversation("plain");
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, plain);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  EXPECT_TRUE(std::regex_match(resp.ID, numeric)) << resp.ID;
  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  // On this path an identity node would normally go with pre-key messages; here the participants
  // must be the only child.
  EXPECT_EQ(Tags(*stanza), (std::vector<std::string>{"participants"}));
  size_t devices = 0;
  for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) {
    EXPECT_EQ(t.GetChildByTag({"enc"}).AttrGetter().String("type"), "pkmsg");
    ++devices;
  }
  // Guards the loop above, which would check nothing if the list were empty.
  EXPECT_GT(devices, 0u);

  auto settings = client_->GetPrivacySettings(ctx_);
  // If the client had asked, the routed answer would have put "contacts" here.
  EXPECT_EQ(settings.LastSeen.str(), "");
  EXPECT_EQ(privacyQueries.load(), 0);
  // The fetch is skipped, not attempted and failed, so nothing is logged either.
  EXPECT_EQ(lines_->Count("Failed to fetch privacy settings"), 0);
}

// This client has no own address. SendFBMessage builds the record first and refuses only when it
// reads that address, before taking the send lock.
TEST_F(MessengerSendTest, NotLoggedIn) {
  auto c = MakeClient(service, false);
  auto [resp, err] = c->SendFBMessage(ctx_, kPeer, Text("x"));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrNotLoggedIn)) << err.error().Text();
}

// Replaces the service's ack with one whose attributes the test chooses, to see how each of them
// ends up in the response, and finally withholds the ack to reach the timeout.
TEST_F(MessengerSendTest, AckFieldsAndErrors) {
  std::mutex mu;
  binary::AttrMap ackAttrs;  // guarded by mu
  bool answer = true;        // guarded by mu
  // Returning true means the hook has dealt with the node; false leaves it to the service's normal
  // handling.
  service.SetOnNode([&](testkit::ScriptedSession& s, const binary::Node& n) {
    if (n.Tag != "message") return false;
    std::lock_guard g(mu);
    // The message is swallowed, so the client waits in vain for its ack.
    if (!answer) return true;
    binary::AttrMap attrs = ackAttrs;
    // Set after copying the case's attributes, so the ack matches the waiting send whatever the
    // case contains.
    attrs["class"] = std::string("message");
    attrs["id"] = n.AttrGetter().String("id");
    s.Send(binary::Node{"ack", std::move(attrs), {}});
    return true;
  });
  Start();

  struct Case {
    std::string name;
    binary::AttrMap ack;
    std::string error;  // empty: success
    int64_t timestamp;
    int64_t serverID;
  };
  const std::vector<Case> cases = {
      {"no t", {}, "", 0, 0},
      {"t and server id", {{"t", std::string("1700000000")}, {"server_id", std::string("77")}}, "", 1700000000, 77},
      {"error code", {{"t", std::string("1700000001")}, {"error", std::string("479")}}, "server returned error 479",
       1700000001, 0},
      {"other phash", {{"phash", std::string("2:AAAAAAAA")}}, "", 0, 0},
  };
  for (const auto& c : cases) {
    {
      // The hook reads these attributes while the client is sending, so they are replaced under
      // the same lock.
      std::lock_guard g(mu);
      ackAttrs = c.ack;
    }
    auto [resp, err] = client_->SendFBMessage(ctx_, kPeer, Text("x"));
    EXPECT_EQ(err.has_value() ? "" : err.error().Text(), c.error) << c.name;
    if (!c.error.empty()) {
      // The specific code is in the text, while callers can test for the general error.
      EXPECT_TRUE(err.error().Is(ErrServerReturnedError)) << c.name;
    }
    EXPECT_FALSE(resp.ID.empty()) << c.name;
    // An unset time is mapped to 0 so that one number covers both outcomes. The "error code" case
    // still expects 1700000001: a refused message keeps the ack's time.
    EXPECT_EQ(resp.Timestamp.IsZero() ? 0 : resp.Timestamp.Unix(), c.timestamp) << c.name;
    EXPECT_EQ(resp.ServerID, c.serverID) << c.name;
  }
  // A different participant hash drops the destination from the group cache, whatever kind it is.
  EXPECT_EQ(neighbours_->Forgotten(), (std::vector<std::string>{"100077@msgr"}));
  EXPECT_EQ(lines_->Count("Server returned different participant list hash when sending to 100077@msgr. Some devices "
                          "may not have received the message."),
            1);

  {
    std::lock_guard g(mu);
    answer = false;
  }
  SendRequestExtra shortWait;
  // A non-zero timeout replaces the default from SendFBMessage, which keeps this last step short.
  shortWait.Timeout = std::chrono::milliseconds(200);
  auto [resp, err] = client_->SendFBMessage(ctx_, kPeer, Text("x"), nullptr, {shortWait});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrMessageTimedOut)) << err.error().Text();
}

// Cuts the connection on the first message and expects the send to succeed on the next one.
TEST_F(MessengerSendTest, ResendAfterReconnectSendsIdenticalBytes) {
  std::atomic<int> seen{0};
  service.SetOnNode([&](testkit::ScriptedSession& s, const binary::Node& n) {
    // fetch_add returns the old count, so only the first message sees 0 and is dropped; the resend
    // sees 1 and gets the normal ack. Other nodes fail the tag test first and do not advance the
    // count.
    if (n.Tag != "message" || seen.fetch_add(1) != 0) return false;
    s.Drop();
    return true;
  });
  Start();
  auto [resp, err] = client_->SendFBMessage(ctx_, kPeer, Text("survives"));
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  EXPECT_FALSE(resp.Timestamp.IsZero());
  // A value above zero shows that the ack came through the retry, not from the first attempt.
  EXPECT_GT(resp.DebugTimings.Retry.count(), 0);
  std::vector<Bytes> sent;
  // The reconnect opens another session, so the two copies are collected from all of them, in
  // order.
  for (size_t i = 0; i < service.Sessions(); ++i) {
    for (const auto& n : service.Session(i)->Received()) {
      if (n.Tag == "message") sent.push_back(binary::Marshal(n).value());
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  // Comparing the marshalled nodes includes the ciphertext. Encrypting again would advance the
  // session ratchet and give different bytes, so equality shows that the same data was sent twice.
  EXPECT_EQ(sent[0], sent[1]);
  // The peer's device can still open the message after the reconnect.
  EXPECT_EQ(ConsumerOf(Application(Parts(kPeer4).back().transport)).payload().content().messagetext().text(),
            "survives");
}

}  // namespace
}  // namespace pellix::testing
