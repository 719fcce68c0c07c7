// Sends of a real client to fake peer devices that decrypt every part, against the scripted service.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "pellix/binary/codec.h"
#include "pellix/errors.h"
#include "pellix/send/send_test_fixture.h"

namespace pellix::testing {
namespace {

// Runs whole sends through a client connected to a scripted service, then looks at both ends: the
// stanza that arrived, found by its message ID, and the parts the fake devices decrypted. Where a
// test scripts the answers, it installs a node hook before StartClient; the hook returns true when
// it has dealt with a node itself and false to leave it to the service. The fixture's stores and
// neighbours count calls across sends, so counters are reset just before the send being measured.
// SendMessage returns a response and a status, and the status holds a value on success.
e2e::Message Text(const std::string& text) {
  e2e::Message m;
  m.set_conversation(text);
  return m;
}

// The third value is the device number. Device 0 prints without a suffix, as in 700009@lid, while
// device 2 prints as 700009:2@lid; the expected strings below rely on this.
const types::JID kPrimary{"900001", 0, 0, 0, "lid"};
const types::JID kBob0{"700009", 0, 0, 0, "lid"};
const types::JID kBob2{"700009", 0, 2, 0, "lid"};

// Bob is addressed by phone number, but the response and the stanza must use his LID. The second
// send repeats the first against known devices, to pin down how many store calls one send costs.
TEST_F(SendTest, DirectSendReachesEveryDeviceThroughTheLID) {
  StartClient(service);

  auto message = Text("hello");
  // The status has a value when the send succeeded, so error() is read only in the failure text,
  // which the assertion evaluates only when it fails.
  auto [resp, err] = client_->SendMessage(ctx_, kBobPN, message);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  // A generated ID is the prefix 3EB0 and 18 upper-case hex digits, 22 characters in all.
  EXPECT_TRUE(std::regex_match(resp.ID, std::regex("^3EB0[0-9A-F]{18}$"))) << resp.ID;
  EXPECT_EQ(resp.Chat, kBobLID);
  EXPECT_EQ(resp.Sender, kOwnLID);
  EXPECT_FALSE(resp.Timestamp.IsZero());

  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  auto ag = stanza->AttrGetter();
  EXPECT_EQ(ag.JID("to"), kBobLID);
  // The phone number the caller used is not lost in the switch to the LID: it travels beside it in
  // its own attribute.
  EXPECT_EQ(ag.JID("peer_recipient_pn"), kBobPN);
  EXPECT_EQ(ag.String("type"), "text");
  EXPECT_EQ(Tags(*stanza), (std::vector<std::string>{"participants", "device-identity"}));
  std::vector<std::string> to;
  for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) {
    to.push_back(t.AttrGetter().JID("jid").String());
    EXPECT_EQ(t.GetChildByTag({"enc"}).AttrGetter().String("type"), "pkmsg");
  }
  // Bob's devices and the own primary phone; never the sending device.
  EXPECT_EQ(to, (std::vector<std::string>{"700009@lid", "700009:2@lid", "900001@lid"}));

  // Each device has its own session, so each must decrypt its own copy. The size is asserted first
  // because indexing an empty list would be undefined.
  for (const auto& bob : {kBob0, kBob2}) {
    auto got = Decrypted(service, bob);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "pkmsg");
    EXPECT_EQ(got[0].second.conversation(), "hello");
  }
  // The own phone gets the message wrapped with its destination, since the sender alone would not
  // tell it which chat the message belongs to. The destination is the account without a device
  // number.
  auto own = Decrypted(service, kPrimary);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].second.devicesentmessage().destinationjid(), "700009@lid");
  EXPECT_EQ(own[0].second.devicesentmessage().message().conversation(), "hello");

  // Until a peer answers, its session keeps sending pre-key messages, and the identity goes with them.
  lids_->Reset();
  // Clears the counts left by the first send, so that the numbers below belong to the second one
  // alone.
  stores_->Reset();
  auto second = Text("again");
  auto [resp2, err2] = client_->SendMessage(ctx_, kBobPN, second);
  ASSERT_TRUE(err2.has_value()) << err2.error().Text();
  auto stanza2 = MessageNode(service, resp2.ID);
  ASSERT_TRUE(stanza2.has_value());
  EXPECT_EQ(Tags(*stanza2), (std::vector<std::string>{"participants", "device-identity"}));
  // One LID lookup, one session read and one batch write for the whole send.
  EXPECT_EQ(lids_->Calls("GetLIDForPN") + lids_->Calls("GetManyLIDsForPNs"), 1);
  EXPECT_EQ(stores_->Calls("GetManySessions"), 1);
  // Zero single-record reads and writes rule out a loop over devices: with three receiving devices
  // it would show up here as three calls.
  EXPECT_EQ(stores_->Calls("GetSession"), 0);
  EXPECT_EQ(stores_->Calls("PutManySessions"), 1);
  EXPECT_EQ(stores_->Calls("PutSession"), 0);
  // The list still holds "hello" from the first send, so the new message is its last entry.
  EXPECT_EQ(Decrypted(service, kBob2).back().second.conversation(), "again");
  EXPECT_EQ(neighbours_->Recent(), (std::vector<std::string>{resp.ID, resp2.ID}));
  // front() on an empty list is never reached, because the failure text is evaluated only when
  // there is a problem to show.
  EXPECT_TRUE(service.Problems().empty()) << service.Problems().front();
}

// Once EstablishFrom has run for all three receiving devices, each part is a plain msg. With no
// pre-key part left in the stanza, the device-identity child must be gone too.
TEST_F(SendTest, AnsweredSessionsSendPlainMessagesWithoutIdentity) {
  StartClient(service);
  for (const auto& peer : {kBob0, kBob2, kPrimary}) EstablishFrom(service, peer);

  stores_->Reset();
  auto message = Text("established");
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  auto stanza = MessageNode(service, resp.ID);
  ASSERT_TRUE(stanza.has_value());
  EXPECT_EQ(Tags(*stanza), (std::vector<std::string>{"participants"}));
  // Three parts: two for Bob's devices and one for the own phone.
  EXPECT_EQ(stanza->GetChildByTag({"participants"}).GetChildren().size(), 3u);
  for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) {
    EXPECT_EQ(t.GetChildByTag({"enc"}).AttrGetter().String("type"), "msg");
  }
  EXPECT_EQ(stores_->Calls("GetManySessions"), 1);
  EXPECT_EQ(stores_->Calls("PutManySessions"), 1);
  EXPECT_EQ(Decrypted(service, kBob0).back().second.conversation(), "established");
  EXPECT_EQ(Decrypted(service, kPrimary).back().second.devicesentmessage().message().conversation(), "established");
}

// Two sends to the same group show that the sender key distribution goes out with each message,
// not just with the first. Each member therefore sees distribution, "first", distribution,
// "second".
TEST_F(SendTest, GroupMembersTakeTheSenderKeyThenDecryptTheGroupPart) {
  StartClient(service);
  const types::JID group{"1203630", 0, 0, 0, "g.us"};
  // Members are listed as accounts, hence ToNonAD on the own LID. The send expands them to
  // devices, which is how Bob's device 2 and the own phone come to receive parts.
  neighbours_->SetGroup(group, send::GroupInfo{"lid", false, {kBobLID, kOwnLID.ToNonAD()}});

  for (const std::string text : {"first", "second"}) {
    auto message = Text(text);
    auto [resp, err] = client_->SendMessage(ctx_, group, message);
    ASSERT_TRUE(err.has_value()) << err.error().Text();
    EXPECT_EQ(resp.Sender, kOwnLID);
    auto stanza = MessageNode(service, resp.ID);
    ASSERT_TRUE(stanza.has_value());
    EXPECT_EQ(stanza->AttrGetter().String("addressing_mode"), "lid");
    // The hash is the version prefix "2:" and eight base64 characters, which carry six bytes.
    EXPECT_TRUE(std::regex_match(stanza->AttrGetter().String("phash"), std::regex("^2:[A-Za-z0-9+/]{8}$")));
    // Only the first and last children are fixed, as a device-identity child may stand between
    // them. The size check keeps front() and back() from naming the same child.
    const auto tags = Tags(*stanza);
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags.front(), "participants");
    EXPECT_EQ(tags.back(), "enc");
    EXPECT_EQ(stanza->GetChildren().back().AttrGetter().String("type"), "skmsg");
    for (const auto& t : stanza->GetChildByTag({"participants"}).GetChildren()) {
      // sendGroup puts a media type on the shared skmsg part, so the per-device parts, which carry
      // just the key distribution, must have none.
      EXPECT_FALSE(t.GetChildByTag({"enc"}).Attrs.contains("mediatype"));
    }
  }
  for (const auto& member : {kBob0, kBob2, kPrimary}) {
    auto got = Decrypted(service, member);
    // Two sends times two parts each. Indexes 0 and 2 are distributions, 1 and 3 the group
    // ciphertexts.
    ASSERT_EQ(got.size(), 4u) << member.String();
    EXPECT_TRUE(got[0].second.has_senderkeydistributionmessage());
    EXPECT_EQ(got[0].second.senderkeydistributionmessage().groupid(), "1203630@g.us");
    EXPECT_EQ(got[1].first, "skmsg");
    EXPECT_EQ(got[1].second.conversation(), "first");
    EXPECT_EQ(got[3].first, "skmsg");
    EXPECT_EQ(got[3].second.conversation(), "second");
  }
}

// Each case must fail with its exact text and before a message stanza is written.
TEST_F(SendTest, ArgumentAndAddressErrors) {
  StartClient(service);
  struct Case {
    std::string name;
    types::JID to;
    std::vector<SendRequestExtra> extra;
    std::string error;
  };
  // The last case ends in getBroadcastListParticipants, which refuses every broadcast address but
  // the status one. Its expected text is the caller's prefix joined to the text of that refusal.
  const std::vector<Case> cases = {
      {"two extras", kBobPN, {SendRequestExtra{}, SendRequestExtra{}},
       "only one extra parameter may be provided to SendMessage"},
      {"device part", types::JID{"15550009", 0, 2, 0, "s.whatsapp.net"}, {}, std::string(ErrRecipientADJID.Text())},
      {"hosted", types::JID{"1", 0, 0, 0, "hosted"}, {}, "can't send message to unknown server hosted"},
      {"hosted lid", types::JID{"1", 0, 0, 0, "hosted.lid"}, {}, "can't send message to unknown server hosted.lid"},
      {"no LID anywhere", types::JID{"15550077", 0, 0, 0, "s.whatsapp.net"}, {},
       "no LID found for 15550077@s.whatsapp.net from server"},
      {"other broadcast list", types::JID{"123", 0, 0, 0, "broadcast"}, {},
       "failed to get broadcast list members: " + std::string(ErrBroadcastListUnsupported.Text())},
  };
  for (const auto& c : cases) {
    // A new message for each case, because SendMessage can write to the one it is given, for
    // example to set a message secret.
    auto message = Text("x");
    auto [resp, err] = client_->SendMessage(ctx_, c.to, message, c.extra);
    ASSERT_FALSE(err.has_value()) << c.name;
    EXPECT_EQ(err.error().Text(), c.error) << c.name;
  }
  auto message = Text("x");
  // The table compares text only; this checks that the error can also be matched by identity,
  // which is what callers should branch on.
  EXPECT_TRUE(client_->SendMessage(ctx_, types::JID{"1", 0, 0, 0, "hosted"}, message)
                  .second.error()
                  .Is(ErrUnknownServer));
  // No failed send may have left a stanza behind. Session 0 is the connection opened by
  // StartClient.
  for (const auto& n : service.Session(0)->Received()) EXPECT_NE(n.Tag, "message");
}

// The hook builds each ack from a script that the test body changes between sends, and later stops
// answering, to reach the timeout and the cancellation.
TEST_F(SendTest, AckFieldsAndErrors) {
  std::mutex mu;
  binary::AttrMap ackAttrs;  // guarded by mu
  bool answer = true;        // guarded by mu
  service.SetOnNode([&](testkit::ScriptedSession& s, const binary::Node& n) {
    if (n.Tag != "message") return false;
    std::lock_guard g(mu);
    // Returning true without sending anything swallows the message, so the client waits for an ack
    // that does not come.
    if (!answer) return true;
    binary::AttrMap attrs = ackAttrs;
    // Class and ID are set after the case's attributes are copied, so the ack matches the message
    // whatever the case contains.
    attrs["class"] = std::string("message");
    attrs["id"] = n.AttrGetter().String("id");
    s.Send(binary::Node{"ack", std::move(attrs), {}});
    return true;
  });
  StartClient(service);

  struct Case {
    std::string name;
    binary::AttrMap ack;
    std::string error;  // empty: success
    int64_t timestamp;
    int64_t serverID;
  };
  // The error case also has a timestamp: the response is filled from the ack even when the send
  // fails, so its fields are checked on both outcomes.
  const std::vector<Case> cases = {
      {"no t", {}, "", 0, 0},
      {"t and server id", {{"t", std::string("1700000000")}, {"server_id", std::string("77")}}, "", 1700000000, 77},
      {"error code", {{"t", std::string("1700000001")}, {"error", std::string("479")}}, "server returned error 479",
       1700000001, 0},
      {"other phash", {{"phash", std::string("2:AAAAAAAA")}}, "", 0, 0},
  };
  for (const auto& c : cases) {
    {
      // The lock is confined to this block. Held across SendMessage, it would stop the hook from
      // answering while the send waits for that answer.
      std::lock_guard g(mu);
      ackAttrs = c.ack;
    }
    auto message = Text("x");
    auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message);
    EXPECT_EQ(err.has_value() ? "" : err.error().Text(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(err.error().Is(ErrServerReturnedError)) << c.name;
    }
    EXPECT_FALSE(resp.ID.empty()) << c.name;
    // A zero time is mapped to 0 so that a case without a "t" attribute can simply expect 0.
    EXPECT_EQ(resp.Timestamp.IsZero() ? 0 : resp.Timestamp.Unix(), c.timestamp) << c.name;
    EXPECT_EQ(resp.ServerID, c.serverID) << c.name;
  }
  // Only the last case's ack carries a phash, and it differs from the client's own. Over four
  // sends that gives one forgotten entry and one warning, and the send still succeeds.
  EXPECT_EQ(neighbours_->Forgotten(), (std::vector<std::string>{"700009@lid"}));
  EXPECT_EQ(lines_->Count("Server returned different participant list hash"), 1);

  {
    std::lock_guard g(mu);
    answer = false;
  }
  SendRequestExtra shortWait;
  shortWait.Timeout = std::chrono::milliseconds(200);
  auto message = Text("x");
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message, {shortWait});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrMessageTimedOut)) << err.error().Text();

  auto [cctx, cancel] = ctx_.WithCancel();
  // Waits until the message has arrived before cancelling, so the cancellation hits the wait for
  // the ack and not an earlier step. The ID is fixed in advance because a generated one is known
  // here only after SendMessage returns.
  std::thread canceller([&] {
    ASSERT_TRUE(MessageNode(service, "CANCELLED-SEND").has_value());
    cancel();
  });
  SendRequestExtra forever;
  // With a negative timeout the send must end through the cancelled context, not through
  // ErrMessageTimedOut as above.
  forever.Timeout = std::chrono::nanoseconds(-1);
  forever.ID = "CANCELLED-SEND";
  auto [resp3, err3] = client_->SendMessage(cctx, kBobLID, message, {forever});
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(err3.has_value());
  EXPECT_TRUE(err3.error().Is(base::kCanceled)) << err3.error().Text();
}

TEST_F(SendTest, ResendAfterReconnectSendsIdenticalBytes) {
  std::atomic<int> seen{0};
  service.SetOnNode([&](testkit::ScriptedSession& s, const binary::Node& n) {
    if (n.Tag != "message") return false;
    // fetch_add returns the old value, so only the first message sees 0 and loses its connection.
    // The resend sees 1 and is left to the service, which acks it.
    if (seen.fetch_add(1) == 0) {
      s.Drop();
      return true;
    }
    return false;
  });
  StartClient(service);
  auto message = Text("survives");
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  EXPECT_FALSE(resp.Timestamp.IsZero());
  EXPECT_GT(resp.DebugTimings.Retry.count(), 0);

  std::vector<binary::Node> sent;
  // The resend arrives on a new connection, so the messages are collected over all sessions.
  for (size_t i = 0; i < service.Sessions(); ++i) {
    for (const auto& n : service.Session(i)->Received()) {
      if (n.Tag == "message") sent.push_back(n);
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  // Encrypting again would advance the ratchets and give other ciphertext. Equal bytes show that
  // the resend reuses the encoding kept from the first attempt.
  EXPECT_EQ(binary::Marshal(sent[0]).value(), binary::Marshal(sent[1]).value());
  EXPECT_EQ(Decrypted(service, kBob2).back().second.conversation(), "survives");
}

TEST_F(SendTest, ResendIsBoundedByTheSendTimeOut) {
  std::atomic<int> seen{0};
  service.SetOnNode([&](testkit::ScriptedSession& s, const binary::Node& n) {
    if (n.Tag != "message") return false;
    if (seen.fetch_add(1) == 0) s.Drop();
    return true;  // the resend is never answered
  });
  StartClient(service);
  SendRequestExtra extra;
  // The limit covers the whole send: the reconnect and the resend do not start a new wait of their
  // own.
  extra.Timeout = std::chrono::milliseconds(500);
  auto message = Text("lost");
  auto [resp, err] = client_->SendMessage(ctx_, kBobLID, message, {extra});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrMessageTimedOut)) << err.error().Text();
  EXPECT_GT(resp.DebugTimings.Retry.count(), 0);  // the wait went through the resend
}

// The first message is held without an ack while a second send starts. The second may reach the
// service only after the first has been acked.
TEST_F(SendTest, SendLockSerialisesSends) {
  std::mutex mu;
  std::optional<binary::Node> held;    // guarded by mu; the first message, not yet acked
  bool firstAcked = false;             // guarded by mu
  bool secondAfterFirstAck = false;    // guarded by mu
  testkit::ScriptedSession* session = nullptr;  // guarded by mu
  service.SetOnNode([&](testkit::ScriptedSession& s, const binary::Node& n) {
    if (n.Tag != "message") return false;
    std::lock_guard g(mu);
    // Kept so that the test body can send the ack later on the same connection.
    session = &s;
    if (n.AttrGetter().OptionalString("id") == "FIRST") {
      held = n;
      return true;
    }
    // Records, at the moment the second message arrives, whether the first had been acked by then.
    secondAfterFirstAck = firstAcked;
    return false;
  });
  StartClient(service);

  std::thread first([&] {
    SendRequestExtra e;
    e.ID = "FIRST";
    auto m = Text("one");
    EXPECT_TRUE(client_->SendMessage(ctx_, kBobLID, m, {e}).second.has_value());
  });
  // The first send must hold the send lock before the second starts; otherwise the order would be
  // up to the scheduler.
  ASSERT_TRUE(MessageNode(service, "FIRST").has_value());
  std::thread second([&] {
    SendRequestExtra e;
    e.ID = "SECOND";
    auto m = Text("two");
    // Uses the phone number on purpose. It forces a LID lookup, the visible sign that this send is
    // under way; the first send goes to the LID and makes none.
    EXPECT_TRUE(client_->SendMessage(ctx_, kBobPN, m, {e}).second.has_value());
  });
  // The second send has resolved its LID and stands at the send lock.
  ASSERT_TRUE(testkit::Eventually([&] { return lids_->Calls("GetLIDForPN") > 0; }));
  {
    std::lock_guard g(mu);
    // Set before the ack goes out and under the same mutex, so a second message released by that
    // ack cannot reach the hook while the flag is still false.
    firstAcked = true;
    session->Send(binary::Node{"ack", {{"class", std::string("message")}, {"id", std::string("FIRST")}}, {}});
  }
  first.join();
  second.join();
  std::lock_guard g(mu);
  EXPECT_TRUE(secondAfterFirstAck);
  EXPECT_EQ(neighbours_->Recent(), (std::vector<std::string>{"FIRST", "SECOND"}));
}

}  // namespace
}  // namespace pellix::testing
