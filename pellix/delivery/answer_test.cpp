// Answers to received nodes: every road is answered by the client only after its handlers, and not at all when one
// of them failed; an answer that waits for later work leaves once that work settled well, and what was to follow the
// answer runs only then.
#include <atomic>

#include "pellix/tests/client_fixture.h"
#include "pellix/types/servers.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using delivery::Answer;
using delivery::AnswerGate;
using S = std::string;

const types::JID kPeer = types::NewJID("15550002", types::DefaultUserServer);
const types::JID kNewsletter = types::NewJID("120363000000777", types::NewsletterServer);

bool Answers(const Node& n, std::string_view id) {
  return (n.Tag == "ack" || n.Tag == "receipt") && n.AttrGetter().OptionalString("id") == id;
}

Node NewsletterNode(const std::string& tag, const std::string& id) {
  WAWebProtobufsE2E::Message text;
  text.set_conversation("novidade");
  return Node{tag,
              {{"from", kNewsletter}, {"id", id}, {"t", S("1700000000")}, {"server_id", S("7")}},
              NodeList{Node{"plaintext", {}, ToBytes(text.SerializeAsString())}}};
}

struct Road {
  const char* name;
  const char* event;  // the type of the event its handling dispatches
  std::function<Node(const std::string& id)> node;
};

class AnswerTest : public ClientTest {
 protected:
  Client& Start() {
    auto& c = *MakeClient(service_);
    c.AddEventHandlerWithSuccessStatus([this](const events::Event&) { return !fail_.load(); });
    ConnectAndLogin(c);
    return c;
  }
  bool Answered(std::string_view id) {
    for (const auto& n : service_.Session(0)->Received())
      if (Answers(n, id)) return true;
    return false;
  }

  testkit::ScriptedService service_;
  std::atomic<bool> fail_{false};
};

TEST_F(AnswerTest, EveryRoadIsAnsweredAfterItsHandlersAndNotWhenOneFailed) {
  auto& c = Start();
  ASSERT_FALSE(c.SynchronousAck);  // as the gateway runs it
  const Road roads[] = {
      {"call", "events.CallOffer",
       [](const std::string& id) {
         return Node{"call",
                     {{"id", id}, {"from", kPeer}, {"t", S("1700000000")}},
                     NodeList{Node{"offer", {{"call-id", "CALL-" + id}, {"call-creator", kPeer}}, {}}}};
       }},
      {"delivery receipt", "events.Receipt",
       [](const std::string& id) {
         return Node{"receipt", {{"id", id}, {"from", kPeer}, {"t", S("1700000000")}}, {}};
       }},
      {"newsletter message", "events.Message", [](const std::string& id) { return NewsletterNode("message", id); }},
      {"newsletter status", "events.Message", [](const std::string& id) { return NewsletterNode("status", id); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string failed = std::string("fail-") + road.name;
    const std::string handled = std::string("ok-") + road.name;
    const int before = events_->Count(road.event);
    fail_ = true;
    ASSERT_TRUE(service_.Inject(road.node(failed)));
    ASSERT_TRUE(testkit::Eventually([&] { return events_->Count(road.event) == before + 1; }));
    fail_ = false;
    ASSERT_TRUE(service_.Inject(road.node(handled)));
    ASSERT_TRUE(service_.WaitFor([&](const Node& n) { return Answers(n, handled); }).has_value());
    EXPECT_FALSE(Answered(failed));
  }
}

// The answer of a node whose handling handed work on waits for the parts of its gate.
TEST_F(AnswerTest, AnAnswerThatWaitsForLaterWorkLeavesOnlyOnceAllOfItSettledWell) {
  auto& c = Start();
  struct Case {
    const char* name;
    std::function<void(const AnswerGate::Part& first, const AnswerGate::Part& second, std::atomic<int>& after)> settle;
    bool answered;
  };
  const Case cases[] = {
      {"both settle well", [](const auto& a, const auto& b, auto& after) {
         a.Settle(true, [&after] { ++after; });
         b.Settle(true);
       }, true},
      {"settled well twice counts once", [](const auto& a, const auto& b, auto& after) {
         a.Settle(true, [&after] { ++after; });
         a.Settle(false);
         b.Settle(true);
       }, true},
      {"one fails", [](const auto& a, const auto& b, auto& after) {
         a.Settle(true, [&after] { ++after; });
         b.Settle(false);
       }, false},
      {"one is dropped unsettled", [](const auto& a, const auto&, auto& after) {
         a.Settle(true, [&after] { ++after; });
       }, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "gate-" + std::to_string(++n);
    const Node received{"notification", {{"id", id}, {"from", types::ServerJID}, {"type", S("test")}}, {}};
    std::atomic<int> after{0};
    auto gate = AnswerGate::Make();
    std::optional<AnswerGate::Part> first = AnswerGate::Take(gate);
    std::optional<AnswerGate::Part> second = AnswerGate::Take(gate);
    Internals(c).answerNode(ctx_, received, Answer::Ack().SentFrom(Answer::When::kInPlace).Until(gate));
    gate.reset();
    EXPECT_FALSE(Answered(id));  // nothing has settled yet
    tc.settle(*first, *second, after);
    first.reset();
    second.reset();
    // A node answered at once after it: the client has sent whatever it was going to send for the gated one.
    const std::string marker = "marker-" + std::to_string(n);
    Internals(c).answerNode(ctx_, Node{"notification", {{"id", marker}, {"from", types::ServerJID}}, {}},
                            Answer::Ack().SentFrom(Answer::When::kInPlace));
    ASSERT_TRUE(service_.WaitFor([&](const Node& m) { return Answers(m, marker); }).has_value());
    if (tc.answered) {
      EXPECT_TRUE(service_.WaitFor([&](const Node& m) { return Answers(m, id); }).has_value());
      EXPECT_TRUE(testkit::Eventually([&] { return after.load() == 1; }));
    } else {
      EXPECT_FALSE(Answered(id));
      EXPECT_EQ(after.load(), 0);
    }
  }
}

}  // namespace
}  // namespace pellix::testing
