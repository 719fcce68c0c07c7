// Answers to retry receipts: fake peer devices with their own Signal stores ask again for what the client sent, and
// decrypt what it sends back.
#include <condition_variable>
#include <map>
#include <stdexcept>

#include "pellix/delivery/recent_messages.h"
#include "pellix/send/send_test_fixture.h"
#include "pellix/tests/internals.h"
#include "pellix/util/gcmutil/gcmutil.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using types::JID;

const JID kBob0{"700009", 0, 0, 0, "lid"};
const JID kBob2{"700009", 0, 2, 0, "lid"};
const JID kGroup{"120363000000000001", 0, 0, 0, "g.us"};
const JID kStranger{"800001", 0, 1, 0, "lid"};

// The assistant's message key and the sealing's additional data for the root secret 0x40..0x5f, the id
// "3EB0000000000000WASA01", the own LID "900001@lid" and the assistant "1807055946647697@bot", computed outside
// the project.
constexpr std::string_view kWASAKey = "28f8408571ba454b3e86bc0fc4de5eca6fb9fafc895f5f96e60bd1337000c319";
constexpr std::string_view kWASAAD = "3345423030303030303030303030303057415341303100393030303031406c6964";

std::map<std::string, std::string> Attrs(const Node& n) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : n.Attrs) out[k] = binary::ValueText(v);
  return out;
}

// Throws from a frame of its own, so a log line can be seen to name the function that threw.
[[gnu::noinline]] void FailDeepInTheEmbedder() { throw std::runtime_error("deep"); }

class RetryResendTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    // The embedding program vetoes answers for "VETO", fails on "THROW-STD", "THROW-ANY" and "THROW-DEEP", holds "HOLD" until
    // let go, and sees every message about to be resent.
    StartClient(service, [this, calls = calls_](Client& c) {
      c.SynchronousAck = SynchronousAcks();
      c.PreRetryCallback = [calls](const events::Receipt&, const std::string& id, int count,
                                   const std::shared_ptr<e2e::Message>& msg) {
        if (id == "THROW-STD") throw std::runtime_error("boom");
        if (id == "THROW-ANY") throw 7;
        if (id == "THROW-DEEP") FailDeepInTheEmbedder();
        std::unique_lock g(calls->mu);
        if (id == "HOLD") {
          calls->held = true;
          calls->changed.notify_all();
          calls->changed.wait(g, [&] { return calls->released; });
        }
        calls->seen.push_back(id + "#" + std::to_string(count) + ":" + (msg ? msg->conversation() : "none"));
        return id != "VETO";
      };
    });
  }
  virtual bool SynchronousAcks() const { return false; }

  struct Calls {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> seen;  // guarded by mu
    bool held = false;              // guarded by mu: "HOLD" is inside the callback
    bool released = false;          // guarded by mu: "HOLD" may go on
  };
  std::vector<std::string> Seen() {
    std::lock_guard g(calls_->mu);
    return calls_->seen;
  }
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();

  std::shared_ptr<e2e::Message> Remember(const JID& chat, const std::string& id, const std::string& text,
                                         std::vector<JID> recipients = {}) {
    auto msg = std::make_shared<e2e::Message>();
    msg->set_conversation(text);
    EXPECT_TRUE(Internals(*client_).recentMessages().addRecentMessage(ctx_, chat, id, msg, nullptr,
                                                                      std::move(recipients)).has_value());
    return msg;
  }

  // Sends the device's retry receipt and returns it.
  Node AskAgain(const JID& device, const std::string& id, int count, bool keys, const JID& group = {}) {
    auto fake = service.Device(device);
    EXPECT_NE(fake, nullptr);
    auto receipt = fake->RetryReceipt(id, count, keys, group);
    EXPECT_TRUE(receipt.has_value());
    EXPECT_TRUE(service.Inject(*receipt));
    return *receipt;
  }

  // The resend of message `id` to `device` whose "enc" carries the retry count.
  std::optional<Node> Resend(const std::string& id, const JID& device, int count) {
    return service.WaitFor([&](const Node& n) {
      if (n.Tag != "message" || n.AttrGetter().OptionalString("id") != id) return false;
      auto ag = n.AttrGetter();
      const JID to = ag.OptionalJIDOrEmpty("to");
      if (to != device && ag.OptionalJIDOrEmpty("participant") != device) return false;
      auto [enc, ok] = n.GetOptionalChildByTag({"enc"});
      return ok && enc.AttrGetter().OptionalInt("count") == count;
    });
  }

  bool Acked(const std::string& id) {
    return service
        .WaitFor([&](const Node& n) { return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id; })
        .has_value();
  }

  // What the device decrypted last, as a message.
  e2e::Message LastDecrypted(const JID& device, size_t deliveries) {
    EXPECT_TRUE(testkit::Eventually([&] { return service.Device(device)->Received().size() == deliveries; }));
    auto received = service.Device(device)->Received();
    e2e::Message m;
    if (received.size() != deliveries) return m;
    EXPECT_EQ(received.back().error, "");
    if (received.back().plaintext) {
      EXPECT_TRUE(proto::Decode(AsText(*received.back().plaintext), m).has_value());
    }
    return m;
  }
};

TEST_F(RetryResendTest, OneToOneResendDecryptsWithTheRetryAttributes) {
  Remember(kBobLID, "RETRY1", "first try");
  struct Step {
    JID device;
    int count;
    bool keys;
    std::string wantType;  // of the "enc"
    std::vector<std::string> wantChildren;
  };
  // No session yet: rebuilt from fetched keys. The second retry brings its own keys: rebuilt from those. A device
  // whose session is established and answered gets a plain "msg" without the device identity.
  const std::vector<Step> steps = {
      {kBob2, 1, false, "pkmsg", {"enc", "device-identity"}},
      {kBob2, 2, true, "pkmsg", {"enc", "device-identity"}},
      {kBob0, 1, false, "msg", {"enc"}},
  };
  EstablishFrom(service, kBob0);
  std::map<std::string, size_t> deliveries;
  for (const auto& step : steps) {
    const Node receipt = AskAgain(step.device, "RETRY1", step.count, step.keys);
    const std::string t = Attrs(receipt.GetChildByTag({"retry"})).at("t");
    auto resend = Resend("RETRY1", step.device, step.count);
    ASSERT_TRUE(resend.has_value()) << step.device.String() << " " << step.count;
    EXPECT_EQ(Attrs(*resend), (std::map<std::string, std::string>{{"to", step.device.String()},
                                                                   {"type", "text"},
                                                                   {"id", "RETRY1"},
                                                                   {"t", t},
                                                                   {"device_fanout", "false"}}));
    EXPECT_EQ(Tags(*resend), step.wantChildren);
    const Node enc = resend->GetChildByTag({"enc"});
    EXPECT_EQ(Attrs(enc), (std::map<std::string, std::string>{
                              {"v", "2"}, {"type", step.wantType}, {"count", std::to_string(step.count)}}));
    EXPECT_EQ(LastDecrypted(step.device, ++deliveries[step.device.String()]).conversation(), "first try");
    EXPECT_TRUE(Acked("RETRY1"));
  }
  // Only the first retry of kBob2 had to fetch keys; the receipt with keys never looks at the history.
  EXPECT_EQ(lines_->Count("Fetching prekeys for 700009:2@lid for handling retry receipt with no prekey bundle because "
                          "we don't have a Signal session with them"),
            1);
  EXPECT_EQ(lines_->Count("Fetching prekeys"), 1);
  EXPECT_EQ(lines_->Count("Sent retry #2 for 700009@lid/RETRY1 to 700009:2@lid"), 1);
  EXPECT_TRUE(service.Problems().empty()) << service.Problems().front();
}

TEST_F(RetryResendTest, SecondRetryRebuildsAnEstablishedSessionOnce) {
  Remember(kBobLID, "REBUILD", "again");
  EstablishFrom(service, kBob2);
  // The session is answered, so a first retry uses it; the second retry rebuilds it from fetched keys (a pre-key
  // message); a third right after keeps the rebuilt session.
  struct Step {
    int count;
    std::string wantType;
    int wantFetches;
  };
  const std::vector<Step> steps = {{1, "msg", 0}, {2, "pkmsg", 1}, {3, "pkmsg", 1}};
  size_t deliveries = 0;
  for (const auto& step : steps) {
    AskAgain(kBob2, "REBUILD", step.count, false);
    auto resend = Resend("REBUILD", kBob2, step.count);
    ASSERT_TRUE(resend.has_value()) << step.count;
    EXPECT_EQ(resend->GetChildByTag({"enc"}).AttrGetter().OptionalString("type"), step.wantType) << step.count;
    EXPECT_EQ(LastDecrypted(kBob2, ++deliveries).conversation(), "again");
    EXPECT_EQ(lines_->Count("because retry count > 1 and over an hour since last recreation"), step.wantFetches);
  }
}

TEST_F(RetryResendTest, UnknownMessageIsLoggedAckedAndNotResent) {
  AskAgain(kBob2, "NOPE", 1, false);
  ASSERT_TRUE(Acked("NOPE"));
  EXPECT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Failed to handle retry receipt for 700009@lid/NOPE from 700009:2@lid: couldn't find "
                         "message NOPE") == 1;
  }));
  for (const auto& n : service.Session(0)->Received()) EXPECT_FALSE(n.Tag == "message") << n.String();
}

TEST_F(RetryResendTest, GroupResendCarriesTheSenderKeyForRecipientsOnly) {
  // Kept by phone number: the requester's LID is matched through the stored mapping.
  Remember(kGroup, "GRP1", "to the group", {kBobPN});
  AskAgain(kBob2, "GRP1", 1, true, kGroup);
  auto resend = Resend("GRP1", kBob2, 1);
  ASSERT_TRUE(resend.has_value());
  auto attrs = Attrs(*resend);
  EXPECT_EQ(attrs.at("to"), kGroup.String());
  EXPECT_EQ(attrs.at("participant"), kBob2.String());
  EXPECT_FALSE(attrs.contains("device_fanout"));
  auto got = LastDecrypted(kBob2, 1);
  EXPECT_EQ(got.conversation(), "to the group");
  EXPECT_EQ(got.senderkeydistributionmessage().groupid(), kGroup.String());
  EXPECT_FALSE(got.senderkeydistributionmessage().axolotlsenderkeydistributionmessage().empty());

  // Someone who never got the message asks for it: logged and acknowledged, nothing goes out.
  auto stranger = testkit::FakeDevice::New(kStranger);
  ASSERT_TRUE(stranger.has_value());
  auto receipt = (*stranger)->RetryReceipt("GRP1", 1, true, kGroup);
  ASSERT_TRUE(receipt.has_value());
  ASSERT_TRUE(service.Inject(*receipt));
  ASSERT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Ignoring retry receipt for 120363000000000001@g.us/GRP1 from 800001:1@lid: not a recipient "
                         "of that message") == 1;
  }));
  auto count = [&](std::string_view tag) {
    int n = 0;
    for (const auto& node : service.Session(0)->Received()) {
      n += node.Tag == tag && node.AttrGetter().OptionalString("id") == "GRP1";
    }
    return n;
  };
  EXPECT_TRUE(testkit::Eventually([&] { return count("ack") == 2; }));
  EXPECT_EQ(count("message"), 1);
  EXPECT_EQ(lines_->Count("Failed to handle retry receipt"), 0);
}

TEST_F(RetryResendTest, OwnDeviceGetsTheMessageAsSentByThisAccount) {
  const JID ownPrimary{"900001", 0, 0, 0, "lid"};
  Remember(kBobLID, "MINE", "for bob");
  auto receipt = service.Device(ownPrimary)->RetryReceipt("MINE", 1, false);
  ASSERT_TRUE(receipt.has_value());
  receipt->Attrs["recipient"] = kBobLID;
  ASSERT_TRUE(service.Inject(*receipt));
  auto resend = Resend("MINE", ownPrimary, 1);
  ASSERT_TRUE(resend.has_value());
  auto attrs = Attrs(*resend);
  EXPECT_EQ(attrs.at("recipient"), "700009@lid");
  EXPECT_EQ(attrs.at("device_fanout"), "false");
  auto got = LastDecrypted(ownPrimary, 1);
  EXPECT_EQ(got.devicesentmessage().destinationjid(), "700009@lid");
  EXPECT_EQ(got.devicesentmessage().message().conversation(), "for bob");
  // The embedding program saw the wrapped message.
  EXPECT_EQ(Seen(), std::vector<std::string>{"MINE#1:"});
}

TEST_F(RetryResendTest, PreRetryCallbackCancelsTheAnswer) {
  Remember(kBobLID, "VETO", "kept back");
  AskAgain(kBob2, "VETO", 1, false);
  ASSERT_TRUE(Acked("VETO"));
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Cancelled retry receipt in PreRetryCallback") == 1; }));
  EXPECT_EQ(Seen(), std::vector<std::string>{"VETO#1:kept back"});
  for (const auto& n : service.Session(0)->Received()) EXPECT_FALSE(n.Tag == "message") << n.String();
}

TEST_F(RetryResendTest, AssistantGetsTheResendSealedUnderItsRootSecret) {
  const std::string id = "3EB0000000000000WASA01";
  auto bot = testkit::FakeDevice::New(types::MuseJID);
  ASSERT_TRUE(bot.has_value()) << bot.error().Text();
  service.AddDevice(*bot);
  auto msg = std::make_shared<e2e::Message>();
  msg->set_conversation("hello assistant");
  msg->mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x07'));
  msg->mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid("1807055946647697$1");
  ASSERT_TRUE(
      Internals(*client_).recentMessages().addRecentMessage(ctx_, types::MuseJID, id, msg, nullptr).has_value());

  // Without a root secret for the assistant nothing can be sealed: logged, acknowledged, nothing resent.
  AskAgain(types::MuseJID, id, 1, true);
  ASSERT_TRUE(Acked(id));
  ASSERT_TRUE(testkit::Eventually([&] {
    return lines_->Count("Failed to handle retry receipt for 1807055946647697@bot/" + id +
                         " from 1807055946647697@bot: failed to prepare message for retry: no active WASA root "
                         "secret for 1807055946647697@bot") == 1;
  }));
  for (const auto& n : service.Session(0)->Received()) EXPECT_FALSE(n.Tag == "message") << n.String();

  auto& device = *client_->Store;
  Bytes root;
  for (uint8_t i = 0x40; i < 0x60; ++i) root.push_back(i);
  ASSERT_TRUE(device.ChatSettings->PutWASARootSecretID(ctx_, types::MuseJID, "ROOT1").has_value());
  ASSERT_TRUE(device.MsgSecrets->PutMessageSecret(ctx_, types::MuseJID, kOwnLID.ToNonAD(), "ROOT1", root).has_value());
  const Node receipt = AskAgain(types::MuseJID, id, 2, true);
  auto resend = Resend(id, types::MuseJID, 2);
  ASSERT_TRUE(resend.has_value());
  EXPECT_EQ(Attrs(*resend), (std::map<std::string, std::string>{{"to", "1807055946647697@bot"},
                                                                 {"type", "text"},
                                                                 {"id", id},
                                                                 {"t", Attrs(receipt.GetChildByTag({"retry"})).at("t")},
                                                                 {"device_fanout", "false"}}));
  EXPECT_EQ(Attrs(resend->GetChildByTag({"enc"})),
            (std::map<std::string, std::string>{{"v", "2"}, {"type", "pkmsg"}, {"count", "2"}}));

  // The assistant gets the message sealed under its root secret, not the message itself.
  const auto got = LastDecrypted(types::MuseJID, 1);
  EXPECT_FALSE(got.has_conversation());
  const auto& sealed = got.secretencryptedmessage();
  EXPECT_EQ(sealed.targetmessagekey().remotejid(), "1807055946647697@bot");
  EXPECT_TRUE(sealed.targetmessagekey().fromme());
  EXPECT_EQ(sealed.targetmessagekey().id(), "ROOT1");
  auto opened = gcmutil::Decrypt(FromHex(kWASAKey).value(), AsBytes(sealed.enciv()), AsBytes(sealed.encpayload()),
                                 FromHex(kWASAAD).value());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  e2e::Message inner;
  ASSERT_TRUE(proto::Decode(AsText(*opened), inner).has_value());
  EXPECT_EQ(inner.conversation(), "hello assistant");
  EXPECT_EQ(inner.messagecontextinfo().messagesecret(), std::string(32, '\x07'));
  EXPECT_EQ(inner.messagecontextinfo().botmetadata().personaid(), "1807055946647697$1");
  // The embedding program saw the plain message both times.
  EXPECT_EQ(Seen(), (std::vector<std::string>{id + "#1:hello assistant", id + "#2:hello assistant"}));
}

// With synchronous acks a receipt's ack waits for its handling, so the handling's every way out shows on the wire.
class RetryFaultTest : public RetryResendTest {
 protected:
  bool SynchronousAcks() const override { return true; }
  void TearDown() override {
    Release();  // a test that stopped early must not leave the handling held
    RetryResendTest::TearDown();
  }
  void Release() {
    {
      std::lock_guard g(calls_->mu);
      calls_->released = true;
    }
    calls_->changed.notify_all();
  }
  // Log lines that are the panic line for `what` followed by a stack trace.
  int PanicLines(const std::string& what) {
    const std::string head = "Retry receipt handler panicked: " + what + "\n";
    int n = 0;
    for (const auto& l : lines_->Lines()) n += l.message.starts_with(head) && l.message.size() > head.size();
    return n;
  }
};

// Whatever the handling throws is logged with the stack, the receipt is still acknowledged, and the one permit of
// the bound is given back: the next retry receipt is answered.
TEST_F(RetryFaultTest, AHandlingThatThrowsIsLoggedAckedAndGivesBackItsPermit) {
  client_->SetMaxParallelRetryReceiptHandling(1);
  const struct {
    std::string id;
    std::string what;
  } cases[] = {{"THROW-STD", "boom"}, {"THROW-ANY", "unknown exception"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    Remember(kBobLID, tc.id, "never resent");
    AskAgain(kBob2, tc.id, 1, false);
    ASSERT_TRUE(Acked(tc.id));
    EXPECT_TRUE(testkit::Eventually([&] { return PanicLines(tc.what) == 1; }));
  }
  Remember(kBobLID, "AFTER", "still answered");
  AskAgain(kBob2, "AFTER", 1, false);
  ASSERT_TRUE(Resend("AFTER", kBob2, 1).has_value());
  EXPECT_EQ(LastDecrypted(kBob2, 1).conversation(), "still answered");
  EXPECT_TRUE(Acked("AFTER"));
  for (const auto& n : service.Session(0)->Received()) {
    EXPECT_FALSE(n.Tag == "message" && n.AttrGetter().OptionalString("id").starts_with("THROW")) << n.String();
  }
}

// The panic's line carries the stack it was thrown from, its frames named: the function that threw is there.
TEST_F(RetryFaultTest, APanicIsLoggedWithTheStackOfItsThrow) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer takes the run time's throw over for itself, so throws never reach our hook there: the traces
  // fall back to the catch's stack, and say so.
  GTEST_SKIP() << "AddressSanitizer keeps the run time's throw to itself";
#endif
  Remember(kBobLID, "THROW-DEEP", "never resent");
  AskAgain(kBob2, "THROW-DEEP", 1, false);
  ASSERT_TRUE(Acked("THROW-DEEP"));
  ASSERT_TRUE(testkit::Eventually([&] { return PanicLines("deep") == 1; }));
  std::string line;
  for (const auto& l : lines_->Lines()) {
    if (l.message.starts_with("Retry receipt handler panicked: deep\n")) line = l.message;
  }
  const std::string head = "Retry receipt handler panicked: deep\nstack of the throw:\n 0# ";
  ASSERT_TRUE(line.starts_with(head)) << line;
  // The innermost frame is the thrower, named; the handler that caught it is further out.
  const std::string first = line.substr(head.size(), line.find('\n', head.size()) - head.size());
  EXPECT_EQ(first, "pellix::testing::(anonymous namespace)::FailDeepInTheEmbedder()") << line;
  EXPECT_NE(line.find("RetryResend::tryHandleRetryReceipt"), std::string::npos) << line;
}

// The bound replaced while a receipt holds a permit of the old one: that permit goes back where it came from, and
// the receipt is answered and acknowledged as any other.
TEST_F(RetryFaultTest, BoundReplacedDuringAHandlingTakesBackOnlyWhatWasTaken) {
  client_->SetMaxParallelRetryReceiptHandling(1);
  Remember(kBobLID, "HOLD", "held");
  AskAgain(kBob2, "HOLD", 1, false);
  {
    std::unique_lock g(calls_->mu);
    ASSERT_TRUE(calls_->changed.wait_for(g, 10s, [&] { return calls_->held; }));
  }
  client_->SetMaxParallelRetryReceiptHandling(2);
  Release();
  ASSERT_TRUE(Resend("HOLD", kBob2, 1).has_value());
  EXPECT_TRUE(Acked("HOLD"));
  EXPECT_EQ(lines_->Count("Retry receipt handler panicked"), 0);
}

}  // namespace
}  // namespace pellix::testing
