// Receiving paths beside the common direct message, end to end against the scripted service: newsletter messages and
// "status" nodes, a sender's sessions moved to its LID, the phone's answer to a placeholder resend as a peer message,
// and a pre-key message whose session is not to be kept.
#include <gtest/gtest.h>

#include "pellix/proto/proto_util.h"
#include "pellix/store/signal_store.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/scripted_service.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using types::JID;

// Serialized content with just the conversation set. Newsletter nodes carry these bytes as they
// are in "plaintext", while the fake devices encrypt them.
Bytes TextMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return ToBytes(proto::Encode(m).value());
}

// Scripts single stanzas against a logged-in client and checks answers, events and stored
// sessions. A test calls Start first, because the other helpers and the fake devices address the
// client through me_, which is blank until then. Encrypted cases then create a Peer and open a
// session before building a message.
class ReceiveCornersTest : public ClientTest {
 protected:
  Client& Start() {
    auto& c = *MakeClient(service_);
    ConnectAndLogin(c);
    // Read after login, when the store's own address is the one the peers have to encrypt for.
    me_ = c.Store->GetJID();
    return c;
  }

  std::shared_ptr<testkit::FakeDevice> Peer(const JID& jid) {
    auto fake = testkit::FakeDevice::New(jid);
    EXPECT_TRUE(fake.has_value()) << fake.error().Text();
    service_.AddDevice(*fake);
    return *fake;
  }

  // Sets the session up on the peer's side alone, from a freshly generated one-time key; the
  // client gets its half when it decrypts the first message. A failed ASSERT leaves this helper
  // but not the calling test.
  void OpenSession(Client& c, testkit::FakeDevice& from) {
    auto one_time = c.Store->PreKeys->GenOnePreKey(ctx_);
    ASSERT_TRUE(one_time.has_value());
    ASSERT_TRUE(from.StartSession(me_, testkit::BundleOf(*c.Store, me_.Device, *one_time)).has_value());
  }

  // Matches on the id, so message ids must be unique within a test; a reused one could return an
  // earlier answer.
  std::optional<Node> AnswerTo(const std::string& id) {
    return service_.WaitFor([&](const Node& n) {
      return (n.Tag == "ack" || n.Tag == "receipt") && n.AttrGetter().OptionalString("id") == id;
    });
  }

  // The message events in order, once there are n of them.
  std::vector<events::Message> Messages(size_t n) {
    // Waits for at least n but returns every message event so far, so a surplus shows up in the
    // caller's size check. With n = 0 it returns at once, which suits polling.
    EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.Message") >= static_cast<int>(n); }));
    std::vector<events::Message> out;
    for (const auto& e : events_->All()) {
      if (const auto* m = e.As<events::Message>()) out.push_back(*m);
    }
    return out;
  }

  bool HasSession(Client& c, const JID& jid) {
    // A store error reads as "no session".
    return c.Store->Sessions->HasSession(ctx_, store::SignalAddressOf(jid).String()).value_or(false);
  }

  testkit::ScriptedService service_;
  JID me_;
};

TEST_F(ReceiveCornersTest, NewsletterMessagesAndStatusNodes) {
  Start();
  const JID channel{"120363000000000009", 0, 0, 0, std::string(types::NewsletterServer)};
  const JID user{"15550002", 0, 0, 0, std::string(types::DefaultUserServer)};
  // Time and server id are the same for every row; the expectation of ServerID 77 below comes from
  // here.
  auto attrs = [](const JID& from, const std::string& id) {
    return binary::AttrMap{{"from", from}, {"id", id}, {"t", std::string("1700000000")},
                           {"server_id", std::string("77")}, {"type", std::string("text")}};
  };
  struct Case {
    std::string id;
    Node node;
    std::string text;  // the message event's content; empty: no event
  } cases[] = {
      {"N1", Node{"message", attrs(channel, "N1"), NodeList{Node{"plaintext", {}, TextMessage("news")}}}, "news"},
      {"N2",
       Node{"message", attrs(channel, "N2"),
            NodeList{Node{"plaintext", {}, TextMessage("edited")},
                     Node{"meta",
                          {{"msg_edit_t", std::string("1700000000123")},
                           {"original_msg_t", std::string("1690000000")}},
                          {}}}},
       "edited"},
      {"N3", Node{"status", attrs(channel, "N3"), NodeList{Node{"plaintext", {}, TextMessage("status news")}}},
       "status news"},
      // Acknowledged, yet nothing to deliver: no plaintext, content that is no message, a status from a user.
      {"N4", Node{"message", attrs(channel, "N4"), NodeList{}}, ""},
      {"N5", Node{"message", attrs(channel, "N5"), NodeList{Node{"plaintext", {}, Bytes{0xff, 0xff}}}}, ""},
      {"N6", Node{"status", attrs(user, "N6"), NodeList{Node{"plaintext", {}, TextMessage("ignored")}}}, ""},
  };
  // Waiting for each answer before the next injection keeps the events in row order, which the
  // comparison of texts depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(service_.Inject(c.node));
    auto answer = AnswerTo(c.id);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Tag, "ack");
    // The ack's class repeats the node's tag, so N3 and N6 expect "status" and the others
    // "message".
    EXPECT_EQ(answer->AttrGetter().OptionalString("class"), c.node.Tag);
    // Holds for N4 to N6 too: having nothing to deliver isn't reported to the service as an error.
    EXPECT_FALSE(answer->Attrs.contains("error"));
  }
  // Three of the six rows carry an expected text; the exact size check rejects an event from the
  // other three.
  auto got = Messages(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& m : got) texts.push_back(m.Message ? m.Message->conversation() : "");
  EXPECT_EQ(texts, (std::vector<std::string>{"news", "edited", "status news"}));
  for (const auto& m : got) {
    EXPECT_EQ(m.Info.Chat, channel);
    EXPECT_EQ(m.Info.Sender, channel);
    EXPECT_EQ(m.Info.ServerID, 77);
  }
  EXPECT_FALSE(got[0].Info.IsNewsletterStatus);
  EXPECT_TRUE(got[2].Info.IsNewsletterStatus);
  EXPECT_EQ(got[0].NewsletterMeta, nullptr);
  ASSERT_NE(got[1].NewsletterMeta, nullptr);
  // The two attributes use different units: msg_edit_t is already in milliseconds, while
  // original_msg_t is in seconds, so 1690000000 becomes 1690000000000.
  EXPECT_EQ(got[1].NewsletterMeta->EditTS, base::TimeFromMillis(1700000000123));
  EXPECT_EQ(got[1].NewsletterMeta->OriginalTS, base::TimeFromMillis(1690000000000));
  EXPECT_EQ(service_.Problems(), std::vector<std::string>{});
}

// The sender's session moves from its phone-number address to its LID, whether the node names the LID or the store
// knows it, and the message decrypts under the LID.
TEST_F(ReceiveCornersTest, SessionsMoveToTheSendersLID) {
  auto& c = Start();
  struct Case {
    // The rows use different users, so the second starts without a session from the first, and
    // non-zero devices, so a lost device number would show.
    std::string name;
    JID pn, lid;
    bool named_by_node;
  } cases[] = {
      {"LID on the node", JID{"15550002", 0, 1, 0, std::string(types::DefaultUserServer)},
       JID{"800002", 0, 1, 0, std::string(types::HiddenUserServer)}, true},
      {"LID in the store", JID{"15550004", 0, 3, 0, std::string(types::DefaultUserServer)},
       JID{"800004", 0, 3, 0, std::string(types::HiddenUserServer)}, false},
  };
  // Events pile up over both rows, so the expected total is 2 after the first and 4 after the
  // second.
  size_t events = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = Peer(tc.pn);
    OpenSession(c, *peer);
    const std::string id = tc.named_by_node ? "A" : "B";
    auto first = peer->Message(me_, TextMessage("under the number"), id + "1");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(service_.Inject(*first));
    ASSERT_EQ(AnswerTo(id + "1")->Tag, "receipt");
    // Pins the starting point: without a known LID the session sits under the number, so the later
    // checks prove a move.
    ASSERT_TRUE(HasSession(c, tc.pn));
    ASSERT_FALSE(HasSession(c, tc.lid));

    auto second = peer->Message(me_, TextMessage("under the LID"), id + "2");
    ASSERT_TRUE(second.has_value());
    if (tc.named_by_node) {
      // The attribute carries no device. parseMessageSource copies it from the sender, which is
      // why SenderAlt can equal tc.lid with device 1.
      second->Attrs["sender_lid"] = tc.lid.ToNonAD();
    } else {
      // Stored after the first message was answered; any earlier and that message could already
      // have gone to the LID.
      ASSERT_TRUE(c.Store->LIDs->PutLIDMapping(ctx_, tc.lid.ToNonAD(), tc.pn.ToNonAD()).has_value());
    }
    ASSERT_TRUE(service_.Inject(*second));
    auto answer = AnswerTo(id + "2");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Tag, "receipt");
    events += 2;
    auto got = Messages(events);
    ASSERT_EQ(got.size(), events);
    EXPECT_EQ(got.back().Message ? got.back().Message->conversation() : "", "under the LID");
    EXPECT_EQ(got.back().Info.Sender, tc.pn);
    EXPECT_EQ(got.back().Info.SenderAlt, tc.lid);
    // The old entry must be gone: the session is moved, not copied.
    EXPECT_FALSE(HasSession(c, tc.pn));
    EXPECT_TRUE(HasSession(c, tc.lid));
    // In the first row nothing in the test stored this mapping, so the client must have learned it
    // from the node.
    EXPECT_EQ(c.Store->LIDs->GetLIDForPN(ctx_, tc.pn.ToNonAD()).value().User, tc.lid.User);
  }
}

// The primary phone answers a placeholder resend with the stored messages, as a peer message: each stored message
// becomes an event marked with the request, and the carrier is receipted as a peer message.
TEST_F(ReceiveCornersTest, PlaceholderResendAnswerArrivesAsAPeerMessage) {
  auto& c = Start();
  // Same user as the client but device 0, which handleProtocolMessage demands before it accepts a
  // peer-data response.
  const JID primary = me_.ToNonAD();
  auto phone = Peer(primary);
  OpenSession(c, *phone);
  namespace e2e = WAWebProtobufsE2E;
  e2e::Message carrier;
  auto* pm = carrier.mutable_protocolmessage();
  pm->set_type(e2e::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(e2e::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid("REQ-1");
  // The blank entry in the middle produces item #2 without a response, showing that the items
  // after a gap are still handled.
  for (const std::string text : {"kept one", "", "kept two"}) {
    auto* result = resp->add_peerdataoperationresult();
    if (text.empty()) continue;  // an item without an answer is skipped with a warning
    WAWebProtobufsWeb::WebMessageInfo web;
    web.mutable_key()->set_remotejid("15550002@s.whatsapp.net");
    web.mutable_key()->set_fromme(false);
    // The restored event takes its id from this key, hence "OLD-kept one" in the final comparison.
    web.mutable_key()->set_id("OLD-" + text);
    web.set_messagetimestamp(1700000000);
    web.mutable_message()->set_conversation(text);
    result->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(proto::Encode(web).value());
  }
  auto node = phone->Message(me_, ToBytes(proto::Encode(carrier).value()), "P1");
  ASSERT_TRUE(node.has_value());
  node->Attrs["type"] = std::string("peer_msg");
  // The category is what makes handleProtocolMessage add the peer_msg receipt. It is a stanza
  // attribute, so it can be set after encryption.
  node->Attrs["category"] = std::string("peer");
  ASSERT_TRUE(service_.Inject(*node));

  auto receipts = [&](const std::string& type) {
    int n = 0;
    for (const auto& r : service_.Session(0)->Received()) {
      n += r.Tag == "receipt" && r.AttrGetter().OptionalString("id") == "P1" &&
           r.AttrGetter().OptionalString("type") == type;
    }
    return n;
  };
  // The delivery receipt and the protocol receipt both name the peer message.
  ASSERT_TRUE(testkit::Eventually([&] { return receipts("peer_msg") == 2; }));
  // The carrier becomes a message event of its own, without a request id, so just the marked
  // events are counted.
  auto restoredEvents = [&] {
    int n = 0;
    for (const auto& m : Messages(0)) n += !m.UnavailableRequestID.empty();
    return n;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return restoredEvents() == 2; }));
  std::vector<std::string> restored;
  for (const auto& m : Messages(0)) {
    if (m.UnavailableRequestID.empty()) continue;
    EXPECT_EQ(m.UnavailableRequestID, "REQ-1");
    restored.push_back(m.Info.ID + ":" + (m.Message ? m.Message->conversation() : ""));
  }
  EXPECT_EQ(restored, (std::vector<std::string>{"OLD-kept one:kept one", "OLD-kept two:kept two"}));
  EXPECT_EQ(lines_->Count("Missing response in item #2 of response to REQ-1"), 1);
  // The carrier comes from the own account, yet it must not be receipted with type "sender".
  EXPECT_EQ(receipts("sender"), 0);
}

// A pre-key message marked stateless decrypts, but the session it sets up is not kept.
TEST_F(ReceiveCornersTest, StatelessPreKeyMessageKeepsNoSession) {
  auto& c = Start();
  const JID pn{"15550003", 0, 2, 0, std::string(types::DefaultUserServer)};
  auto peer = Peer(pn);
  OpenSession(c, *peer);
  auto m = peer->Message(me_, TextMessage("once"), "S1");
  ASSERT_TRUE(m.has_value());
  // A reference into the node itself, so the attribute set below is part of what gets injected.
  auto& enc = std::get<NodeList>(m->Content)[0];
  // Guards the premise: the state attribute is tested on a pre-key message, and the peer's first
  // message on a new session is one.
  ASSERT_EQ(enc.AttrGetter().OptionalString("type"), "pkmsg");
  enc.Attrs["state"] = std::string("false");
  ASSERT_TRUE(service_.Inject(*m));
  auto answer = AnswerTo("S1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Tag, "receipt");
  auto got = Messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message ? got[0].Message->conversation() : "", "once");
  EXPECT_EQ(lines_->Count("Not storing session from stateless prekey message from " + pn.String()), 1);
  // Decryption succeeded, so the missing session shows that it was set up for this message and
  // then discarded.
  EXPECT_FALSE(HasSession(c, pn));
}

}  // namespace
}  // namespace pellix::testing
