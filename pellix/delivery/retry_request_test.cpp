// Retry receipts for messages the client could not decrypt, and requests to the own phone, asserted on the nodes the
// service receives.
#include <map>

#include "pellix/send/send_test_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using types::JID;

const JID kBob2{"700009", 0, 2, 0, "lid"};
const JID kOwnOther{"15550001", 0, 7, 0, "s.whatsapp.net"};
const JID kPhone{"15550001", 0, 0, 0, "s.whatsapp.net"};

std::map<std::string, std::string> Attrs(const Node& n) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : n.Attrs) out[k] = binary::ValueText(v);
  return out;
}

Bytes Content(const Node& n) {
  const auto* b = std::get_if<Bytes>(&n.Content);
  return b ? *b : Bytes{};
}

// A message that no session of the client can decrypt.
Node Undecryptable(const JID& from, const std::string& id, binary::AttrMap extra = {}, binary::AttrMap encExtra = {}) {
  binary::AttrMap attrs{{"from", from}, {"id", id}, {"t", std::string("1700000000")}, {"type", std::string("text")}};
  for (auto& [k, v] : extra) attrs[k] = v;
  binary::AttrMap encAttrs{{"v", std::string("2")}, {"type", std::string("msg")}};
  for (auto& [k, v] : encExtra) encAttrs[k] = v;
  return Node{"message", std::move(attrs), NodeList{Node{"enc", std::move(encAttrs), Bytes(40, 0x33)}}};
}

class RetryRequestTest : public SendTest {
 protected:
  void StartWith(bool automatic, std::chrono::milliseconds delay, bool synchronousAck = false) {
    StartClient(service, [&](Client& c) {
      c.AutomaticMessageRerequestFromPhone = automatic;
      c.Timing.RequestFromPhoneDelay = delay;
      c.SynchronousAck = synchronousAck;
    });
  }

  // Every retry receipt for the id the service received so far, in order.
  std::vector<Node> RetryReceipts(const std::string& id) {
    std::vector<Node> out;
    for (const auto& n : service.Session(0)->Received()) {
      if (n.Tag == "receipt" && n.AttrGetter().OptionalString("type") == "retry" &&
          n.AttrGetter().OptionalString("id") == id) {
        out.push_back(n);
      }
    }
    return out;
  }

  // Injects the message and waits for the retry receipt that makes `n` of them for its id.
  std::optional<Node> FailAndWait(const Node& message, size_t n) {
    EXPECT_TRUE(service.Inject(message));
    const std::string id = message.AttrGetter().OptionalString("id");
    if (!testkit::Eventually([&] { return RetryReceipts(id).size() >= n; })) return std::nullopt;
    return RetryReceipts(id)[n - 1];
  }

  std::vector<Node> PeerMessages() {
    std::vector<Node> out;
    for (const auto& n : service.Session(0)->Received()) {
      if (n.Tag == "message" && n.AttrGetter().OptionalString("category") == "peer") out.push_back(n);
    }
    return out;
  }

};

TEST_F(RetryRequestTest, RetryReceiptsCountUpAndCarryKeysFromTheSecond) {
  StartWith(false, std::chrono::milliseconds(0));
  auto& device = *client_->Store;
  struct Case {
    std::string name;
    Node message;
    size_t nth;  // of the receipts for that id
    std::map<std::string, std::string> wantAttrs;
    std::string wantCount;
    bool wantKeys;
  };
  const std::vector<Case> cases = {
      {"first failure", Undecryptable(kBob2, "BAD1"), 1,
       {{"id", "BAD1"}, {"to", "700009:2@lid"}, {"type", "retry"}}, "1", false},
      {"second failure brings the keys", Undecryptable(kBob2, "BAD1"), 2,
       {{"id", "BAD1"}, {"to", "700009:2@lid"}, {"type", "retry"}}, "2", true},
      {"the sender's own count continues", Undecryptable(kBob2, "BAD2", {}, {{"count", std::string("2")}}), 1,
       {{"id", "BAD2"}, {"to", "700009:2@lid"}, {"type", "retry"}}, "3", true},
      {"a peer message of the account", Undecryptable(kOwnOther, "BAD3", {{"type", std::string("peer_msg")}}), 1,
       {{"id", "BAD3"}, {"to", "15550001:7@s.whatsapp.net"}, {"type", "retry"}, {"category", "peer"}}, "1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto receipt = FailAndWait(tc.message, tc.nth);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(Attrs(*receipt), tc.wantAttrs);
    const std::vector<std::string> wantTags =
        tc.wantKeys ? std::vector<std::string>{"retry", "registration", "keys"}
                    : std::vector<std::string>{"retry", "registration"};
    EXPECT_EQ(Tags(*receipt), wantTags);
    const std::string id = tc.wantAttrs.at("id");
    EXPECT_EQ(Attrs(receipt->GetChildByTag({"retry"})),
              (std::map<std::string, std::string>{{"count", tc.wantCount}, {"id", id}, {"t", "1700000000"}, {"v", "1"}}));
    // Registration id 4242, big-endian.
    EXPECT_EQ(Content(receipt->GetChildByTag({"registration"})), (Bytes{0x00, 0x00, 0x10, 0x92}));
    if (!tc.wantKeys) continue;
    const Node keys = receipt->GetChildByTag({"keys"});
    EXPECT_EQ(Tags(keys), (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
    EXPECT_EQ(Content(keys.GetChildByTag({"type"})), Bytes{0x05});
    EXPECT_EQ(Content(keys.GetChildByTag({"identity"})),
              Bytes(device.IdentityKey.Pub.begin(), device.IdentityKey.Pub.end()));
    // A fresh one-time key from the store, which keeps it as uploaded.
    const Bytes keyID = Content(keys.GetChildByTag({"key", "id"}));
    ASSERT_EQ(keyID.size(), 3u);
    const uint32_t n = (uint32_t{keyID[0]} << 16) | (uint32_t{keyID[1]} << 8) | keyID[2];
    EXPECT_GT(n, static_cast<uint32_t>(MinPreKeyCount));
    auto stored = device.PreKeys->GetPreKey(ctx_, n);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(Content(keys.GetChildByTag({"key", "value"})), Bytes((*stored)->Pub.begin(), (*stored)->Pub.end()));
    // Signed pre-key 1 with its signature.
    EXPECT_EQ(Content(keys.GetChildByTag({"skey", "id"})), (Bytes{0x00, 0x00, 0x01}));
    EXPECT_EQ(Content(keys.GetChildByTag({"skey", "value"})),
              Bytes(device.SignedPreKey.Pub.begin(), device.SignedPreKey.Pub.end()));
    EXPECT_EQ(Content(keys.GetChildByTag({"skey", "signature"})),
              Bytes(device.SignedPreKey.Signature->begin(), device.SignedPreKey.Signature->end()));
    auto account = proto::Encode(*device.Identity()->Account);
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(Content(keys.GetChildByTag({"device-identity"})), ToBytes(*account));
  }

  // Four receipts per message at most: the third and fourth failures still ask, the fifth only logs.
  ASSERT_TRUE(FailAndWait(Undecryptable(kBob2, "BAD1"), 3).has_value());
  ASSERT_TRUE(FailAndWait(Undecryptable(kBob2, "BAD1"), 4).has_value());
  ASSERT_TRUE(service.Inject(Undecryptable(kBob2, "BAD1")));
  EXPECT_TRUE(testkit::Eventually([&] { return lines_->Count("Not sending any more retry receipts for BAD1") == 1; }));
  EXPECT_EQ(RetryReceipts("BAD1").size(), 4u);
  // Without the option nothing is asked of the phone.
  EXPECT_TRUE(PeerMessages().empty());
}

class PhoneRequestTest : public RetryRequestTest {
 protected:
  // The own phone as a fake device with a session, so that the request decrypts there.
  void StartPhone(bool automatic, std::chrono::milliseconds delay, bool synchronousAck = false) {
    auto phone = testkit::FakeDevice::New(kPhone);
    ASSERT_TRUE(phone.has_value());
    service.AddDevice(*phone);
    StartWith(automatic, delay, synchronousAck);
    EstablishFrom(service, kPhone);
  }

  // The message ids the phone was asked to resend, in order.
  std::vector<std::string> AskedOfPhone() {
    std::vector<std::string> out;
    for (const auto& d : service.Device(kPhone)->Received()) {
      e2e::Message m;
      EXPECT_EQ(d.error, "");
      if (!d.plaintext || !proto::Decode(AsText(*d.plaintext), m)) continue;
      const auto& req = m.protocolmessage().peerdataoperationrequestmessage();
      EXPECT_EQ(req.peerdataoperationrequesttype(), e2e::PLACEHOLDER_MESSAGE_RESEND);
      for (const auto& r : req.placeholdermessageresendrequest()) out.push_back(r.messagekey().id());
    }
    return out;
  }
};

TEST_F(PhoneRequestTest, DelayedRequestGoesOutAfterItsDelay) {
  StartPhone(true, std::chrono::milliseconds(20));
  ASSERT_TRUE(FailAndWait(Undecryptable(kBob2, "LATE1"), 1).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return AskedOfPhone() == std::vector<std::string>{"LATE1"}; }));
  // The message key names the chat and the sender of the undecryptable message.
  auto peer = PeerMessages();
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(Attrs(peer[0]).at("to"), "15550001@s.whatsapp.net");
  EXPECT_TRUE(testkit::Eventually([&] { return lines_->Count("Requested message LATE1 from phone") == 1; }));
  // A second failure of the same message asks the sender again but not the phone.
  ASSERT_TRUE(FailAndWait(Undecryptable(kBob2, "LATE1"), 2).has_value());
  EXPECT_EQ(PeerMessages().size(), 1u);
  EXPECT_TRUE(service.Problems().empty()) << service.Problems().front();
}

TEST_F(PhoneRequestTest, SynchronousAcksAskThePhoneAtOnceWhateverTheOption) {
  StartPhone(false, std::chrono::hours(1), true);
  ASSERT_TRUE(FailAndWait(Undecryptable(kBob2, "NOW1"), 1).has_value());
  // Asked before the retry receipt went out.
  ASSERT_FALSE(PeerMessages().empty());
  EXPECT_TRUE(testkit::Eventually([&] { return AskedOfPhone() == std::vector<std::string>{"NOW1"}; }));
}

TEST_F(PhoneRequestTest, DecryptionCancelsTheWaitingRequestAndDisconnectCancelsTheRest) {
  StartPhone(true, std::chrono::hours(1));
  auto bob = service.Device(kBob2);
  ASSERT_TRUE(bob->StartSession(kOwn, testkit::BundleOf(*client_->Store, kOwn.Device,
                                                        *client_->Store->PreKeys->GenOnePreKey(ctx_)))
                  .has_value());
  for (const std::string id : {"WAIT1", "WAIT2", "WAIT3"}) {
    ASSERT_TRUE(FailAndWait(Undecryptable(kBob2, id), 1).has_value()) << id;
  }
  // The first message arrives after all and decrypts: its request is dropped.
  e2e::Message hello;
  hello.set_conversation("arrived after all");
  auto late = bob->Message(kOwn, ToBytes(*proto::Encode(hello)), "WAIT1");
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(service.Inject(*late));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return lines_->Count("Cancelled delayed request for message WAIT1 from phone") == 1; }));
  EXPECT_EQ(lines_->Count("Cancelled delayed request for message WAIT2 from phone"), 0);
  // Disconnecting ends the two still waiting; none was sent.
  client_->Disconnect();
  for (const std::string id : {"WAIT2", "WAIT3"}) {
    EXPECT_TRUE(testkit::Eventually(
        [&] { return lines_->Count("Cancelled delayed request for message " + id + " from phone") == 1; }))
        << id;
  }
  EXPECT_TRUE(PeerMessages().empty());
}

}  // namespace
}  // namespace pellix::testing
