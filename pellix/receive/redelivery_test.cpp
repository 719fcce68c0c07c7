// A message that the client's handlers refused comes again, and the decrypted-event buffer hands its plaintext back:
// also when the sender's Signal state moved from its phone number to its LID in between, and also once the message
// is older than the buffer keeps handled ones. Each refusal is logged with the tries so far.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "pellix/proto/proto_util.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/scripted_service.h"

namespace pellix::testing {
namespace {

using binary::Node;
using types::JID;
using namespace std::chrono_literals;

Bytes TextMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return ToBytes(proto::Encode(m).value());
}

class RedeliveryTest : public ClientTest {
 protected:
  // A client with the buffer on, as the gateway runs it, whose handlers refuse the messages named in refuse_.
  Client& Start() {
    auto& c = *MakeClient(service_);
    c.EnableDecryptedEventBuffer = true;
    c.AddEventHandlerWithSuccessStatus([this](const events::Event& e) {
      const auto* m = e.As<events::Message>();
      std::lock_guard lock(mu_);
      if (m == nullptr || !refuse_.contains(m->Info.ID)) return true;
      if (refuse_once_) refuse_.erase(m->Info.ID);
      return false;
    });
    ConnectAndLogin(c);
    me_ = c.Store->GetJID();
    return c;
  }
  void Refuse(const std::string& id, bool once) {
    std::lock_guard lock(mu_);
    refuse_.insert(id);
    refuse_once_ = once;
  }

  std::shared_ptr<testkit::FakeDevice> Peer(Client& c, const JID& jid, testkit::FakeDevice::Options options = {}) {
    auto fake = testkit::FakeDevice::New(jid, std::move(options));
    EXPECT_TRUE(fake.has_value()) << fake.error().Text();
    service_.AddDevice(*fake);
    auto one_time = c.Store->PreKeys->GenOnePreKey(ctx_);
    EXPECT_TRUE(one_time.has_value());
    EXPECT_TRUE((*fake)->StartSession(me_, testkit::BundleOf(*c.Store, me_.Device, *one_time)).has_value());
    return *fake;
  }
  Node MessageFrom(testkit::FakeDevice& from, const std::string& text, const std::string& id) {
    auto m = from.Message(me_, TextMessage(text), id);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return *m;
  }

  std::optional<Node> AnswerTo(const std::string& id) {
    return service_.WaitFor([&](const Node& n) {
      return (n.Tag == "ack" || n.Tag == "receipt") && n.AttrGetter().OptionalString("id") == id;
    });
  }
  bool Answered(const std::string& id) {
    for (size_t i = 0; i < service_.Sessions(); ++i) {
      for (const auto& n : service_.Session(i)->Received()) {
        if ((n.Tag == "ack" || n.Tag == "receipt") && n.AttrGetter().OptionalString("id") == id) return true;
      }
    }
    return false;
  }
  // Every answer to the message on every connection, in order: the tag, with the receipt's type or the ack's error.
  std::vector<std::string> Answers(const std::string& id) {
    std::vector<std::string> out;
    for (size_t i = 0; i < service_.Sessions(); ++i) {
      for (const auto& n : service_.Session(i)->Received()) {
        if ((n.Tag != "ack" && n.Tag != "receipt") || n.AttrGetter().OptionalString("id") != id) continue;
        const std::string detail = n.AttrGetter().OptionalString(n.Tag == "ack" ? "error" : "type");
        out.push_back(detail.empty() ? n.Tag : n.Tag + " " + detail);
      }
    }
    return out;
  }
  // How often a message event with this id was dispatched.
  int Dispatched(const std::string& id) {
    int n = 0;
    for (const auto& e : events_->All()) {
      if (const auto* m = e.As<events::Message>()) n += m->Info.ID == id;
    }
    return n;
  }
  int64_t Rows(const std::string& where) {
    auto row = container_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM pellix_event_buffer WHERE " + where);
    EXPECT_TRUE(row.has_value());
    return row ? *row->GetInt64(0) : -1;
  }

  testkit::ScriptedService service_;
  JID me_;
  std::mutex mu_;
  std::set<std::string> refuse_;  // guarded by mu_
  bool refuse_once_ = false;      // guarded by mu_
};

// The first copy was decrypted under the phone number; by the time the service delivers it again the client knows
// the sender's LID, from a later message or from the copy itself, and decrypts under the LID.
TEST_F(RedeliveryTest, ACopyBufferedUnderThePhoneNumberIsFoundOnceTheSenderIsKnownByItsLID) {
  auto& c = Start();
  struct Case {
    std::string name;
    JID pn, lid;
    bool lid_on_the_copy;  // else a later message names it
  } cases[] = {
      {"LID from a later message", JID{"15550012", 0, 1, 0, std::string(types::DefaultUserServer)},
       JID{"800012", 0, 1, 0, std::string(types::HiddenUserServer)}, false},
      {"LID on the copy itself", JID{"15550014", 0, 2, 0, std::string(types::DefaultUserServer)},
       JID{"800014", 0, 2, 0, std::string(types::HiddenUserServer)}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = Peer(c, tc.pn);
    const std::string id = "L" + tc.pn.User;
    Refuse(id, /*once=*/true);
    Node first = MessageFrom(*peer, "kept for the copy", id);
    ASSERT_TRUE(service_.Inject(first));
    ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Handler for " + id + " failed") == 1; }));
    EXPECT_FALSE(Answered(id));

    Node copy = first;
    if (tc.lid_on_the_copy) {
      copy.Attrs["sender_lid"] = tc.lid.ToNonAD();
    } else {
      Node later = MessageFrom(*peer, "names the LID", id + "-later");
      later.Attrs["sender_lid"] = tc.lid.ToNonAD();
      ASSERT_TRUE(service_.Inject(later));
      ASSERT_EQ(AnswerTo(id + "-later")->Tag, "receipt");
    }
    ASSERT_TRUE(service_.Inject(copy));
    auto answer = AnswerTo(id);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Tag, "receipt");
    EXPECT_TRUE(testkit::Eventually([&] { return Dispatched(id) == 2; })) << Dispatched(id);
    EXPECT_EQ(lines_->Count("Ignoring message " + id), 0);
    // Handled now: its plaintext is gone from the buffer, under whichever address it was kept.
    EXPECT_EQ(Rows("plaintext IS NOT NULL"), 0);
  }
}

// A message that can never be stored is refused on every connection. Its buffered plaintext outlives the age after
// which handled messages' hashes are pruned, so that its next copy is handled (and refused) again instead of being
// answered as a duplicate; each refusal says how often it was tried.
TEST_F(RedeliveryTest, ARefusedMessageIsNeverPrunedAndEachRefusalCountsItsTries) {
  auto& c = Start();
  auto peer = Peer(c, JID{"15550016", 0, 1, 0, std::string(types::DefaultUserServer)});
  Refuse("P1", /*once=*/false);
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer, "never stored", "P1")));
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Handler for P1 failed (tries=1, buffered_since=") == 1; }));

  // Fifteen days on: the refused message's row and the hash of a message handled back then are both old.
  const Bytes handled(32, 0x5a);
  ASSERT_TRUE(c.Store->EventBuffer->PutBufferedEvent(ctx_, handled, Bytes{'x'}, base::Time::Unix(1)).has_value());
  ASSERT_TRUE(c.Store->EventBuffer->ClearBufferedEventPlaintext(ctx_, handled, store::BufferedAnswer::kReceipt).has_value());
  const int64_t old = base::Millis(base::Time::Now().Add(-std::chrono::hours(15 * 24)));
  ASSERT_TRUE(container_->db()
                  .Exec(ctx_, "UPDATE pellix_event_buffer SET insert_timestamp = ?1", old)
                  .has_value());
  // The run's first handled message starts the pruning.
  ASSERT_TRUE(service_.Inject(MessageFrom(*peer, "handled", "P2")));
  ASSERT_EQ(AnswerTo("P2")->Tag, "receipt");
  ASSERT_TRUE(testkit::Eventually([&] { return Rows("insert_timestamp = " + std::to_string(old)) == 1; }));
  EXPECT_EQ(Rows("plaintext IS NOT NULL"), 1);

  // The service delivers it again on the next connection: handled again, refused again, still unanswered.
  service_.Session(service_.Sessions() - 1)->Close(1000);
  const std::string again =
      "Handler for P1 failed (tries=2, buffered_since=" + base::TimeFromMillis(old).UTC().RFC3339Nano() + ")";
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return lines_->Count(again) == 1; }));
  EXPECT_EQ(Dispatched("P1"), 2);
  EXPECT_EQ(lines_->Count("Ignoring message P1"), 0);
  EXPECT_FALSE(Answered("P1"));
  EXPECT_EQ(service_.Unanswered(), std::vector<std::string>{"P1"});
}

}  // namespace
}  // namespace pellix::testing

namespace pellix::testing {
namespace {

// A message whose content never decodes is answered with 491 and keeps nothing for a redelivery: its row stays (a
// later copy is a duplicate) but its plaintext is gone.
TEST_F(RedeliveryTest, AMessageAnsweredAsUndecodableKeepsNoPlaintext) {
  auto& c = Start();
  auto peer = Peer(c, JID{"15550018", 0, 1, 0, std::string(types::DefaultUserServer)});
  auto node = peer->Message(me_, Bytes{0xff, 0xff, 0xff}, "B1");
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  ASSERT_TRUE(service_.Inject(*node));
  auto answer = AnswerTo("B1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Tag, "ack");
  EXPECT_EQ(answer->AttrGetter().OptionalString("error"), "491");
  EXPECT_EQ(Rows("1 = 1"), 1);
  EXPECT_EQ(Rows("plaintext IS NOT NULL"), 0);
}

// A message answered for good keeps no plaintext, only how it was answered: a copy of it (its answer lost, or the
// service sending it once more) gets that answer again, never a delivery receipt for content that was not handled,
// so that a sender asked for a new copy is asked again.
TEST_F(RedeliveryTest, ACopyOfAMessageAnsweredForGoodGetsTheSameAnswer) {
  auto& c = Start();
  struct Case {
    std::string name;
    std::string id;
    bool unpadded;  // else the content does not decode
    std::vector<std::string> once;  // the answer to one copy
  } cases[] = {
      {"content that never decodes", "F1", false, {"ack 491"}},
      {"a plaintext without valid padding", "F2", true, {"receipt retry", "ack"}},
  };
  uint32_t user = 30;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = Peer(c, JID{"155500" + std::to_string(++user), 0, 1, 0, std::string(types::DefaultUserServer)},
                     testkit::FakeDevice::Options{.keys = {}, .random = {}, .unpadded = tc.unpadded});
    auto node = tc.unpadded ? peer->Message(me_, TextMessage("no padding"), tc.id)
                            : peer->Message(me_, Bytes{0xff, 0xff, 0xff}, tc.id);
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    ASSERT_TRUE(service_.Inject(*node));
    ASSERT_TRUE(testkit::Eventually([&] { return Answers(tc.id) == tc.once; })) << ::testing::PrintToString(Answers(tc.id));
    ASSERT_TRUE(service_.Inject(*node));
    std::vector<std::string> twice = tc.once;
    twice.insert(twice.end(), tc.once.begin(), tc.once.end());
    EXPECT_TRUE(testkit::Eventually([&] { return Answers(tc.id) == twice; })) << ::testing::PrintToString(Answers(tc.id));
    EXPECT_EQ(Dispatched(tc.id), 0);
  }
  EXPECT_EQ(Rows("plaintext IS NOT NULL"), 0);
  EXPECT_EQ(events_->Count("events.UndecryptableMessage"), 1);
}

// The service delivers a message again after a cut connection while the first copy's handler still runs (a slow
// store). The copy waits for that handling instead of being handed the buffered plaintext at the same time; the
// first handling succeeded, so the copy is a duplicate and only receipted. A disconnect ends such a wait.
class OverlapTest : public RedeliveryTest {
 protected:
  // Holds the handler of the message with this id until Release, counting how many run at once.
  void Hold(Client& c, const std::string& id) {
    c.AddEventHandlerWithSuccessStatus([this, id](const events::Event& e) {
      const auto* m = e.As<events::Message>();
      if (m == nullptr || m->Info.ID != id) return true;
      const int now = ++running_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      ++entered_;
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait_for(lock, 30s, [&] { return released_; });
      --running_;
      return true;
    });
  }
  void Release() {
    {
      std::lock_guard g(hold_mu_);
      released_ = true;
    }
    hold_cv_.notify_all();
  }
  void TearDown() override {
    Release();
    RedeliveryTest::TearDown();
  }
  // The first copy is in its handler, and the service delivers the message again on the next connection.
  void DeliverTwiceAtOnce(const std::string& id) {
    auto peer = Peer(*client_, JID{"15550020", 0, 1, 0, std::string(types::DefaultUserServer)});
    ASSERT_TRUE(service_.Inject(MessageFrom(*peer, "slow to store", id)));
    ASSERT_TRUE(testkit::Eventually([&] { return entered_.load() == 1; }));
    const size_t sessions = service_.Sessions();
    service_.Session(sessions - 1)->Close(1000);
    ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
      return lines_->Count("Waiting for the handling in progress of the same message") == 1;
    }));
  }

  std::atomic<int> running_{0}, most_{0}, entered_{0};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;  // guarded by hold_mu_
};

TEST_F(OverlapTest, ACopyArrivingWhileTheFirstIsHandledWaitsAndIsAnsweredByItsOutcome) {
  auto& c = Start();
  Hold(c, "O1");
  DeliverTwiceAtOnce("O1");
  EXPECT_EQ(Dispatched("O1"), 1);
  Release();
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return service_.Unanswered().empty(); }));
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Ignoring message O1") == 1; }));
  EXPECT_EQ(Dispatched("O1"), 1);
  EXPECT_EQ(most_.load(), 1);
  EXPECT_EQ(Rows("plaintext IS NOT NULL"), 0);
}

// The copy's wait holds none of the later nodes of its connection, and it lasts no longer than that connection:
// when the service ends it, the wait ends, and the copy comes again on the next one.
TEST_F(OverlapTest, AWaitingCopyHoldsNoLaterNodeAndEndsWithItsConnection) {
  auto& c = Start();
  Hold(c, "O3");
  DeliverTwiceAtOnce("O3");
  auto other = Peer(c, JID{"15550024", 0, 1, 0, std::string(types::DefaultUserServer)});
  ASSERT_TRUE(service_.Inject(MessageFrom(*other, "not held back", "O3-later")));
  auto later = AnswerTo("O3-later");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->Tag, "receipt");
  EXPECT_EQ(running_.load(), 1);  // the first copy is still in its handler

  service_.Session(service_.Sessions() - 1)->Close(1000);
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return lines_->Count("stopped waiting for the handling of the same message in progress") == 1;
  }));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return lines_->Count("Waiting for the handling in progress of the same message") == 2;
  }));
  Release();
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return service_.Unanswered().empty(); }));
  EXPECT_EQ(Dispatched("O3"), 1);
  EXPECT_EQ(Dispatched("O3-later"), 1);
  EXPECT_EQ(most_.load(), 1);
}

// The connection drops while the lane that took over from a waiting copy is itself in a handler: on the next
// connection both messages come again and both copies wait for their first handlings, each of which is dispatched
// once and answers its copy.
TEST_F(OverlapTest, ADropWhileTheLaneAfterAWaitingCopyIsInAHandlerLetsBothCopiesWait) {
  auto& c = Start();
  Hold(c, "O5");
  Hold(c, "O5-later");
  DeliverTwiceAtOnce("O5");
  auto other = Peer(c, JID{"15550025", 0, 1, 0, std::string(types::DefaultUserServer)});
  ASSERT_TRUE(service_.Inject(MessageFrom(*other, "held on the fresh lane", "O5-later")));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return entered_.load() == 2; }));
  service_.Session(service_.Sessions() - 1)->Close(1000);
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return lines_->Count("Waiting for the handling in progress of the same message") == 3;
  }));
  EXPECT_EQ(entered_.load(), 2);
  Release();
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return service_.Unanswered().empty(); }));
  EXPECT_EQ(Dispatched("O5"), 1);
  EXPECT_EQ(Dispatched("O5-later"), 1);
  EXPECT_EQ(Rows("plaintext IS NOT NULL"), 0);
}

TEST_F(OverlapTest, ADisconnectEndsTheWaitOfTheCopy) {
  auto& c = Start();
  Hold(c, "O2");
  DeliverTwiceAtOnce("O2");
  c.Disconnect();
  ASSERT_TRUE(testkit::Eventually([&] {
    return lines_->Count("stopped waiting for the handling of the same message in progress") == 1;
  }));
  Release();
  ASSERT_TRUE(testkit::Eventually([&] { return running_.load() == 0; }));
  EXPECT_EQ(Dispatched("O2"), 1);
  EXPECT_EQ(most_.load(), 1);
}

}  // namespace
}  // namespace pellix::testing
