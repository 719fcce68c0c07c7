// Received messages end to end: a fake peer device with its own Signal store encrypts for the client, the scripted
// service delivers the node, and the test reads the answer the client sent back (receipt, ack with its code, or
// retry) together with the events it dispatched.
#include <gtest/gtest.h>
#include <signal/signal_protocol.h>

#include <atomic>
#include <map>
#include <thread>

#include "pellix/proto/proto_util.h"
#include "pellix/receive/receiver.h"
#include "pellix/signal_state.h"
#include "pellix/store/signal_store.h"
#include "pellix/store/sqlstore/sql_store.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/scripted_service.h"
#include "testkit/pellix/store_spy.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using types::JID;
using Attrs = std::map<std::string, std::string>;

Attrs AttrsOf(const Node& n) {
  Attrs out;
  for (const auto& [k, v] : n.Attrs) out[k] = binary::ValueText(v);
  return out;
}

std::string Encode(const google::protobuf::Message& m) { return proto::Encode(m).value(); }

std::string TextMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return Encode(m);
}

struct RetryCall {
  std::string id;
  bool include_keys = false;
};

class ReceiveTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto fake = testkit::FakeDevice::New(kPeer);
    ASSERT_TRUE(fake.has_value()) << fake.error().Text();
    peer_ = *fake;
    service_.AddDevice(peer_);
  }

  // Builds the client with recording hooks in place of the other features' work, and connects it.
  Client& Start(const std::function<void(Client&)>& configure = {},
                std::shared_ptr<store::AllSessionSpecificStores> stores = nullptr) {
    auto& c = *MakeClient(service_, true, true, std::move(stores));
    auto& hooks = Internals(c).receiver().hooks();
    hooks.immediateRequestMessageFromPhone = [this](const base::Context&, const types::MessageInfo& info) {
      std::lock_guard g(mu_);
      phone_requests_.push_back(info.ID);
    };
    if (configure) configure(c);
    ConnectAndLogin(c);
    me_ = c.Store->GetJID();
    return c;
  }

  // The peer opens a session from the client's published keys.
  void OpenSession(Client& c, testkit::FakeDevice& from) {
    auto one_time = c.Store->PreKeys->GenOnePreKey(ctx_);
    ASSERT_TRUE(one_time.has_value());
    ASSERT_TRUE(from.StartSession(me_, testkit::BundleOf(*c.Store, me_.Device, *one_time)).has_value());
  }

  Node MessageFrom(testkit::FakeDevice& from, const std::string& plaintext, const std::string& id) {
    auto m = from.Message(me_, AsBytes(plaintext), id);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return *m;
  }

  static bool IsRetry(const Node& n) { return n.Tag == "receipt" && n.AttrGetter().OptionalString("type") == "retry"; }
  // The first node the client sent that answers the message id (an ack or a receipt; a retry receipt asks back).
  std::optional<Node> AnswerTo(const std::string& id, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return service_.WaitFor(
        [&](const Node& n) {
          return (n.Tag == "ack" || n.Tag == "receipt") && !IsRetry(n) && n.AttrGetter().OptionalString("id") == id;
        },
        bound);
  }
  // Every node the client sent that answers the id.
  std::vector<Node> AnswersTo(const std::string& id) {
    std::vector<Node> out;
    for (const auto& n : service_.Session(0)->Received()) {
      if ((n.Tag == "ack" || n.Tag == "receipt") && !IsRetry(n) && n.AttrGetter().OptionalString("id") == id) out.push_back(n);
    }
    return out;
  }
  // A later message that is answered proves the client is done with everything queued before it.
  void Settle(Client& c, testkit::FakeDevice& from, const std::string& id) {
    (void)c;
    ASSERT_TRUE(service_.Inject(MessageFrom(from, TextMessage("marker"), id)));
    ASSERT_TRUE(AnswerTo(id).has_value());
    ASSERT_TRUE(testkit::Eventually([&] {
      auto texts = MessageTexts();
      return !texts.empty() && texts.back() == "marker";
    }));
  }

  std::vector<std::string> MessageTexts() {
    std::vector<std::string> out;
    for (const auto& e : events_->All()) {
      if (auto* m = e.As<events::Message>()) out.push_back(m->Message ? m->Message->conversation() : "");
    }
    return out;
  }
  std::vector<events::UndecryptableMessage> Undecryptable() {
    std::vector<events::UndecryptableMessage> out;
    for (const auto& e : events_->All()) {
      if (auto* m = e.As<events::UndecryptableMessage>()) out.push_back(*m);
    }
    return out;
  }
  // The retry receipts the client sent, in order: whose message, and whether the own keys came with it.
  std::vector<RetryCall> Retries() {
    std::vector<RetryCall> out;
    for (const auto& n : service_.Session(0)->Received()) {
      if (IsRetry(n)) out.push_back({n.AttrGetter().OptionalString("id"), n.GetOptionalChildByTag({"keys"}).second});
    }
    return out;
  }

  const JID kPeer = types::ParseJID("15550002:1@s.whatsapp.net").value();
  const JID kGroup = types::ParseJID("120363000000000001@g.us").value();
  testkit::ScriptedService service_;
  std::shared_ptr<testkit::FakeDevice> peer_;
  JID me_;
  std::mutex mu_;
  std::vector<std::string> phone_requests_;  // guarded by mu_
};

// The answers of the failure table that a single node gets, with the events it leaves.
TEST_F(ReceiveTest, EachKindOfNodeGetsItsAnswer) {
  auto& c = Start();
  OpenSession(c, *peer_);
  const std::string from = kPeer.String();

  // A pre-key message and then a normal one on the session it opened: the delivery receipt, inactive while the
  // client is not marked active, and the message event.
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer_, TextMessage("first"), "M1")));
  auto a1 = AnswerTo("M1");
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ(a1->Tag, "receipt");
  EXPECT_EQ(AttrsOf(*a1), (Attrs{{"id", "M1"}, {"to", from}, {"type", "inactive"}}));

  Node second = MessageFrom(*peer_, TextMessage("second"), "M2");
  EXPECT_EQ(second.GetChildByTag({"enc"}).AttrGetter().OptionalString("type"), "pkmsg");
  ASSERT_TRUE(service_.Inject(second));
  ASSERT_TRUE(AnswerTo("M2").has_value());
  EXPECT_EQ(AnswerTo("M2")->Tag, "receipt");
  ASSERT_TRUE(testkit::Eventually([&] { return MessageTexts().size() == 2; }));
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"first", "second"}));

  // The same node delivered again: its message key was used, so it is dropped with a warning and receipted.
  ASSERT_TRUE(service_.Inject(second));
  ASSERT_TRUE(testkit::Eventually([&] { return AnswersTo("M2").size() == 2; }));
  EXPECT_EQ(AnswersTo("M2")[1].Tag, "receipt");
  EXPECT_EQ(lines_->Count("Ignoring message M2 from " + from), 1);

  // No "enc" child: ack 488. Content that is not a message: ack 491. Unknown version: receipt. A part without
  // type: receipt. An "skmsg" outside a group: warning and receipt.
  Node no_enc{"message", {{"from", kPeer}, {"id", std::string("M3")}, {"t", std::string("1700000000")}}, NodeList{}};
  ASSERT_TRUE(service_.Inject(no_enc));
  Node bad_content = MessageFrom(*peer_, std::string("\xff\xff\xff", 3), "M4");
  ASSERT_TRUE(service_.Inject(bad_content));
  Node v5 = MessageFrom(*peer_, TextMessage("v5"), "M5");
  std::get<NodeList>(v5.Content)[0].Attrs["v"] = std::string("5");
  ASSERT_TRUE(service_.Inject(v5));
  Node untyped{"message",
               {{"from", kPeer}, {"id", std::string("M6")}, {"t", std::string("1700000000")}},
               NodeList{Node{"enc", {{"v", std::string("2")}}, Bytes{1, 2, 3}}}};
  ASSERT_TRUE(service_.Inject(untyped));
  Node sk_direct{"message",
                 {{"from", kPeer}, {"id", std::string("M7")}, {"t", std::string("1700000000")}},
                 NodeList{Node{"enc", {{"v", std::string("2")}, {"type", std::string("skmsg")}}, Bytes{1, 2, 3}}}};
  ASSERT_TRUE(service_.Inject(sk_direct));
  // A node that does not parse (no "t"): ack 487.
  Node unparsable{"message", {{"from", kPeer}, {"id", std::string("M8")}}, NodeList{}};
  ASSERT_TRUE(service_.Inject(unparsable));

  struct Row {
    std::string id;
    std::string tag;
    Attrs attrs;
  };
  const std::vector<Row> rows = {
      {"M3", "ack", {{"class", "message"}, {"id", "M3"}, {"to", from}, {"error", "488"}}},
      {"M4", "ack", {{"class", "message"}, {"id", "M4"}, {"to", from}, {"error", "491"}}},
      {"M5", "receipt", {{"id", "M5"}, {"to", from}, {"type", "inactive"}}},
      {"M6", "receipt", {{"id", "M6"}, {"to", from}, {"type", "inactive"}}},
      {"M7", "receipt", {{"id", "M7"}, {"to", from}, {"type", "inactive"}}},
      {"M8", "ack", {{"class", "message"}, {"id", "M8"}, {"to", from}, {"error", "487"}}},
  };
  for (const auto& row : rows) {
    auto answer = AnswerTo(row.id);
    ASSERT_TRUE(answer.has_value()) << row.id;
    EXPECT_EQ(answer->Tag, row.tag) << row.id;
    EXPECT_EQ(AttrsOf(*answer), row.attrs) << row.id;
  }
  EXPECT_EQ(lines_->Count("Unhandled encrypted message (type skmsg) from " + from), 1);
  EXPECT_EQ(lines_->Count("Unknown version 5 in decrypted message from " + from), 1);
  Settle(c, *peer_, "M9");
  // Only the two good messages and the marker became events; nothing was undecryptable or retried.
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"first", "second", "marker"}));
  EXPECT_TRUE(Undecryptable().empty());
  EXPECT_TRUE(Retries().empty());
  for (const auto& id : {"M1", "M3", "M4", "M5", "M6", "M7", "M8"}) EXPECT_EQ(AnswersTo(id).size(), 1u) << id;
}

TEST_F(ReceiveTest, UndecryptableMessagesAreRetriedAndAcked) {
  auto& c = Start();
  OpenSession(c, *peer_);
  const std::string from = kPeer.String();
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer_, TextMessage("opened"), "U0")));
  ASSERT_TRUE(AnswerTo("U0").has_value());

  // The client loses its session: the next message from the peer cannot be decrypted.
  ASSERT_TRUE(Internals(c).core().signalState().DeleteSession(ctx_, store::SignalAddressOf(kPeer)).has_value());
  Node lost = MessageFrom(*peer_, TextMessage("lost"), "U1");
  std::get<NodeList>(lost.Content)[0].Attrs["decrypt-fail"] = std::string("hide");
  ASSERT_TRUE(service_.Inject(lost));
  auto ack = AnswerTo("U1");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Tag, "ack");
  EXPECT_EQ(AttrsOf(*ack), (Attrs{{"class", "message"}, {"id", "U1"}, {"to", from}}));
  ASSERT_TRUE(testkit::Eventually([&] { return Retries().size() == 1 && Undecryptable().size() == 1; }));
  EXPECT_EQ(Retries()[0].id, "U1");
  EXPECT_FALSE(Retries()[0].include_keys);
  EXPECT_FALSE(Undecryptable()[0].IsUnavailable);
  EXPECT_EQ(Undecryptable()[0].DecryptFailMode, events::DecryptFailHide);
  EXPECT_EQ(Undecryptable()[0].Info.ID, "U1");

  // A group message without the sender's key: retried with the own keys, and reported as unavailable.
  ASSERT_TRUE(peer_->SenderKeyDistribution(kGroup).has_value());
  auto group_message = peer_->GroupMessage(kGroup, AsBytes(TextMessage("group")), "U2");
  ASSERT_TRUE(group_message.has_value());
  ASSERT_TRUE(service_.Inject(*group_message));
  auto gack = AnswerTo("U2");
  ASSERT_TRUE(gack.has_value());
  EXPECT_EQ(AttrsOf(*gack), (Attrs{{"class", "message"}, {"id", "U2"}, {"to", kGroup.String()}, {"participant", from}}));
  ASSERT_TRUE(testkit::Eventually([&] { return Retries().size() == 2 && Undecryptable().size() == 2; }))
      << [&] {
           std::string all;
           for (const auto& l : lines_->Lines()) all += l.message + "\n";
           return all;
         }();
  EXPECT_TRUE(Retries()[1].include_keys);
  EXPECT_TRUE(Undecryptable()[1].IsUnavailable);
  EXPECT_EQ(lines_->Count("Error decrypting message U2 from " + from + " in " + kGroup.String()), 1);

  // An announcement that the message is unavailable: the phone is asked, a plain ack goes out, and the event says so.
  Node unavailable{"message",
                   {{"from", kPeer}, {"id", std::string("U3")}, {"t", std::string("1700000000")}},
                   NodeList{Node{"unavailable", {{"type", std::string("view_once")}}, {}}}};
  ASSERT_TRUE(service_.Inject(unavailable));
  auto uack = AnswerTo("U3");
  ASSERT_TRUE(uack.has_value());
  EXPECT_EQ(AttrsOf(*uack), (Attrs{{"class", "message"}, {"id", "U3"}, {"to", from}}));
  ASSERT_TRUE(testkit::Eventually([&] { return Undecryptable().size() == 3; }));
  EXPECT_TRUE(Undecryptable()[2].IsUnavailable);
  EXPECT_EQ(Undecryptable()[2].UnavailableType, events::UnavailableType("view_once"));
  {
    std::lock_guard g(mu_);
    EXPECT_EQ(phone_requests_, (std::vector<std::string>{"U3"}));
  }
  EXPECT_EQ(Retries().size(), 2u);

  // A bot's part whose message secret is unknown: ack 495, no retry.
  const JID bot = types::ParseJID("867051314767696@bot").value();
  Node bot_message{"message",
                   {{"from", bot}, {"id", std::string("U4")}, {"t", std::string("1700000000")}},
                   NodeList{Node{"meta", {{"target_id", std::string("T1")}}, {}},
                            Node{"enc", {{"v", std::string("2")}, {"type", std::string("msmsg")}}, Bytes{1, 2}}}};
  ASSERT_TRUE(service_.Inject(bot_message));
  auto back = AnswerTo("U4");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(AttrsOf(*back), (Attrs{{"class", "message"}, {"id", "U4"}, {"to", bot.String()}, {"error", "495"}}));
  ASSERT_TRUE(testkit::Eventually([&] { return Undecryptable().size() == 4; }));
  EXPECT_EQ(lines_->Count("Error decrypting message U4 from " + bot.String() + ": message secret for T1 not found"), 1);
  EXPECT_EQ(Retries().size(), 2u);
}

// A message that cannot be decrypted is answered before its event is dispatched, and the answer stands whatever the
// event's handler reports: nothing of it was stored that a redelivery would bring back.
TEST_F(ReceiveTest, UndecryptableMessagesAreAnsweredBeforeTheirEventWhateverItsHandlerSays) {
  std::mutex seen_mu;
  std::map<std::string, bool> answered_first;  // guarded by seen_mu: message id -> its ack had left when the handler ran
  auto& c = Start([&](Client& c) {
    c.AddEventHandlerWithSuccessStatus([&](const events::Event& e) {
      const auto* u = e.As<events::UndecryptableMessage>();
      if (u == nullptr) return true;
      const bool acked = AnswerTo(u->Info.ID, std::chrono::seconds(5)).has_value();
      std::lock_guard g(seen_mu);
      answered_first[u->Info.ID] = acked;
      return false;
    });
  });
  OpenSession(c, *peer_);
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer_, TextMessage("opened"), "F0")));
  ASSERT_TRUE(AnswerTo("F0").has_value());
  ASSERT_TRUE(Internals(c).core().signalState().DeleteSession(ctx_, store::SignalAddressOf(kPeer)).has_value());

  const JID bot = types::ParseJID("867051314767696@bot").value();
  struct Case {
    std::string name;
    Node node;
  };
  const std::vector<Case> cases = {
      {"no session", MessageFrom(*peer_, TextMessage("lost"), "F1")},
      {"unavailable",
       Node{"message",
            {{"from", kPeer}, {"id", std::string("F2")}, {"t", std::string("1700000000")}},
            NodeList{Node{"unavailable", {{"type", std::string("view_once")}}, {}}}}},
      {"bot part without its secret",
       Node{"message",
            {{"from", bot}, {"id", std::string("F3")}, {"t", std::string("1700000000")}},
            NodeList{Node{"meta", {{"target_id", std::string("T1")}}, {}},
                     Node{"enc", {{"v", std::string("2")}, {"type", std::string("msmsg")}}, Bytes{1, 2}}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(service_.Inject(tc.node));
    const std::string id = tc.node.AttrGetter().OptionalString("id");
    ASSERT_TRUE(testkit::Eventually([&] {
      std::lock_guard g(seen_mu);
      return answered_first.contains(id);
    }));
    std::lock_guard g(seen_mu);
    EXPECT_TRUE(answered_first[id]);
  }
  EXPECT_EQ(Retries().size(), 1u);
  {
    std::lock_guard g(mu_);
    EXPECT_EQ(phone_requests_, (std::vector<std::string>{"F2"}));
  }
  EXPECT_EQ(Undecryptable().size(), 3u);
  EXPECT_EQ(service_.Unanswered(), std::vector<std::string>{});
}

TEST_F(ReceiveTest, AGroupSenderKeyArrivesInADirectMessageAndOpensTheGroup) {
  auto& c = Start();
  OpenSession(c, *peer_);
  auto distribution = peer_->SenderKeyDistribution(kGroup);
  ASSERT_TRUE(distribution.has_value());
  // The key travels as a pairwise part inside the group node, before the group part itself.
  WAWebProtobufsE2E::Message skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(ToString(*distribution));
  auto pairwise = peer_->Encrypt(me_, AsBytes(Encode(skdm)));
  ASSERT_TRUE(pairwise.has_value());
  auto group_message = peer_->GroupMessage(kGroup, AsBytes(TextMessage("to the group")), "G1");
  ASSERT_TRUE(group_message.has_value());
  auto& parts = std::get<NodeList>(group_message->Content);
  parts.insert(parts.begin(), *pairwise);
  ASSERT_TRUE(service_.Inject(*group_message));
  auto answer = AnswerTo("G1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AttrsOf(*answer),
            (Attrs{{"id", "G1"}, {"to", kGroup.String()}, {"participant", kPeer.String()}, {"type", "inactive"}}));
  ASSERT_TRUE(testkit::Eventually([&] { return MessageTexts().size() == 2; }));
  // The distribution message is delivered too (as an empty text), then the group text.
  EXPECT_EQ(MessageTexts()[1], "to the group");
  EXPECT_TRUE(Undecryptable().empty());
}

TEST_F(ReceiveTest, AFailingHandlerWithholdsEveryAnswer) {
  auto& c = Start([](Client& c) {
    c.AddEventHandlerWithSuccessStatus([](const events::Event& e) {
      auto* m = e.As<events::Message>();
      return !(m && m->Info.ID == "H1");
    });
  });
  OpenSession(c, *peer_);
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer_, TextMessage("refused"), "H1")));
  Settle(c, *peer_, "H2");
  EXPECT_TRUE(AnswersTo("H1").empty());
  EXPECT_EQ(lines_->Count("Handler for H1 failed"), 1);
}

// Throws from a frame of its own, so a log line can be seen to name the function that threw.
[[gnu::noinline]] void BreakThePhoneRequestTable() { throw std::runtime_error("broken phone request table"); }

TEST_F(ReceiveTest, AFaultInsideTheHandlingIsAckedWithoutReceipt) {
  auto& c = Start([](Client& c) {
    Internals(c).receiver().hooks().cancelDelayedRequestFromPhone = [](const std::string& id) {
      if (id == "P1") BreakThePhoneRequestTable();
    };
  });
  OpenSession(c, *peer_);
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer_, TextMessage("boom"), "P1")));
  auto answer = AnswerTo("P1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(AttrsOf(*answer), (Attrs{{"class", "message"}, {"id", "P1"}, {"to", kPeer.String()}}));
  Settle(c, *peer_, "P2");
  EXPECT_EQ(AnswersTo("P1").size(), 1u);
  EXPECT_EQ(lines_->Count("Message decryption for P1 panicked: broken phone request table"), 1);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps the throw to itself: the catch's stack is logged
  // The stack is the throw's, its innermost frame the function that threw.
  EXPECT_EQ(lines_->ThrowingFrame("Message decryption for P1 panicked: "),
            "pellix::testing::(anonymous namespace)::BreakThePhoneRequestTable()");
#endif
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"marker"}));
}

// A changed identity key in a pre-key message: trusted again and decrypted when AutoTrustIdentity is on, an
// undecryptable message when it is off.
class AutoTrustTest : public ReceiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AutoTrustTest, AChangedIdentityIsResetOnlyWithAutoTrust) {
  const bool auto_trust = GetParam();
  auto& c = Start([&](Client& c) { c.AutoTrustIdentity = auto_trust; });
  keys::Key32 stale{};
  stale.fill(9);
  ASSERT_TRUE(c.Store->Identities->PutIdentity(ctx_, store::SignalAddressOf(kPeer).String(), stale).has_value());
  OpenSession(c, *peer_);
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer_, TextMessage("new identity"), "I1")));
  auto answer = AnswerTo("I1");
  ASSERT_TRUE(answer.has_value());
  if (auto_trust) {
    EXPECT_EQ(answer->Tag, "receipt");
    ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.IdentityChange") == 1; }));
    EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"new identity"}));
    EXPECT_EQ(lines_->Count("clearing stored identity and retrying"), 1);
  } else {
    EXPECT_EQ(AttrsOf(*answer), (Attrs{{"class", "message"}, {"id", "I1"}, {"to", kPeer.String()}}));
    ASSERT_TRUE(testkit::Eventually([&] { return Undecryptable().size() == 1; }));
    EXPECT_EQ(events_->Count("events.IdentityChange"), 0);
    EXPECT_EQ(Retries().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, AutoTrustTest, ::testing::Bool());

TEST_F(ReceiveTest, TheBufferTurnsARedeliveredCiphertextIntoADuplicate) {
  auto& c = Start([](Client& c) { c.EnableDecryptedEventBuffer = true; });
  OpenSession(c, *peer_);
  Node first = MessageFrom(*peer_, TextMessage("once"), "B1");
  ASSERT_TRUE(service_.Inject(first));
  ASSERT_TRUE(AnswerTo("B1").has_value());
  ASSERT_TRUE(service_.Inject(first));
  ASSERT_TRUE(testkit::Eventually([&] { return AnswersTo("B1").size() == 2; }));
  EXPECT_EQ(AnswersTo("B1")[1].Tag, "receipt");
  Settle(c, *peer_, "B2");
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"once", "marker"}));
  EXPECT_EQ(lines_->Count("Ignoring message B1 from " + kPeer.String() + " in " + kPeer.ToNonAD().String() +
                         ": failed to decrypt prekey message: event was already processed at "),
            1);
}

TEST_F(ReceiveTest, AMessageIsAnsweredOnlyOnceItsDecryptionIsOnTheDisk) {
  auto stores =
      std::make_shared<testkit::SpyStores>(std::make_shared<sqlstore::SQLStore>(container_, kPairedJID.String()));
  auto& c = Start([](Client& c) { c.EnableDecryptedEventBuffer = true; }, stores);
  OpenSession(c, *peer_);
  stores->fail_sync_decryption_txns = true;
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer_, TextMessage("kept"), "D1")));
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Not answering message D1 from ") == 1; }));
  stores->fail_sync_decryption_txns = false;
  Settle(c, *peer_, "D2");
  // Handled all the same; only its answer is withheld, so that the service delivers it again.
  EXPECT_TRUE(AnswersTo("D1").empty());
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"kept", "marker"}));
  EXPECT_EQ(stores->Calls("SyncDecryptionTxns"), 2);
}

}  // namespace
}  // namespace pellix::testing
