// Acks and receipts, asserted on the nodes the service receives and the events the client raises.
#include <map>

#include "pellix/delivery/nack.h"
#include "pellix/delivery/recent_messages.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;
using types::JID;

const JID kPeer{"15550002", 0, 0, 0, "s.whatsapp.net"};
const JID kPeerDevice{"15550002", 0, 4, 0, "s.whatsapp.net"};
const JID kGroup{"120363000000000001", 0, 0, 0, "g.us"};
const JID kMemberA{"15550003", 0, 0, 0, "s.whatsapp.net"};
const JID kMemberB{"200000000000001", 0, 2, 0, "lid"};
const JID kNewsletter{"120363000000000002", 0, 0, 0, "newsletter"};

// Turns every value into text, JIDs included, so a test can compare the whole attribute set at
// once. An unexpected extra attribute then fails the comparison just as a missing one does.
std::map<std::string, std::string> Attrs(const Node& n) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : n.Attrs) out[k] = binary::ValueText(v);
  return out;
}

bool IsAckFor(const Node& n, std::string_view id) {
  return n.Tag == "ack" && n.AttrGetter().OptionalString("id") == id;
}

// The tests act as the service: they inject stanzas or call the client, then wait on what the
// session received, on the events collected by the fixture and on its log lines. Start has to run
// first, since it logs the client in and opens the session they inspect.
class ReceiptTest : public ClientTest {
 protected:
  // A logged-in client whose events are collected; the handler fails for receipts carrying a "fail" id.
  Client& Start(testkit::ScriptedService& service, bool synchronous_ack = false) {
    auto& c = *MakeClient(service);
    c.SynchronousAck = synchronous_ack;
    // Added before the login, so the handler is in place for the first stanza. Returning true
    // means success, and events other than receipts always succeed.
    c.AddEventHandlerWithSuccessStatus([](const events::Event& e) {
      auto* r = e.As<events::Receipt>();
      if (!r) return true;
      for (const auto& id : r->MessageIDs) {
        if (id.starts_with("fail")) return false;
      }
      // Events of a grouped receipt carry the group's key as id, so a single member is made to
      // fail through its number instead: 15550099 matches this prefix, 15550003 does not.
      return !r->Sender.User.starts_with("1555009");
    });
    ConnectAndLogin(c);
    return c;
  }

  // Returns a fresh copy in the order the events were collected, so it can be called repeatedly
  // while polling. Receipts whose handler failed are included.
  std::vector<events::Receipt> Receipts() const {
    std::vector<events::Receipt> out;
    for (const auto& e : events_->All()) {
      if (auto* r = e.As<events::Receipt>()) out.push_back(*r);
    }
    return out;
  }
};

// Calls sendAck directly with made-up received stanzas, so the attribute rules are tested apart
// from parsing and dispatch.
TEST_F(ReceiptTest, AckAttributesFollowTheReceivedStanza) {
  testkit::ScriptedService service;
  auto& c = Start(service);
  // The first entry is dereferenced next, so an empty map has to end the test here.
  ASSERT_FALSE(types::BotJIDMap().empty());
  const auto& [listed_bot, mapped] = *types::BotJIDMap().begin();
  struct Case {
    std::string name;
    Node received;
    int code;
    std::map<std::string, std::string> want;
  };
  // Code 0 means no error attribute. The type is dropped for a message but kept for the other
  // tags, and a listed bot recipient is replaced only when the stanza is a message. An absent id
  // or from is left out of the ack, not sent empty.
  std::vector<Case> cases = {
      {"message keeps no type",
       Node{"message", {{"id", "m1"}, {"from", kPeer}, {"type", "text"}}, {}},
       0,
       {{"class", "message"}, {"id", "m1"}, {"to", "15550002@s.whatsapp.net"}}},
      {"receipt keeps its type",
       Node{"receipt", {{"id", "r1"}, {"from", kPeer}, {"type", "read"}}, {}},
       0,
       {{"class", "receipt"}, {"id", "r1"}, {"to", "15550002@s.whatsapp.net"}, {"type", "read"}}},
      {"participant and recipient copied, error code",
       Node{"notification",
            {{"id", "n1"}, {"from", kGroup}, {"participant", kMemberA}, {"recipient", kPeer}, {"type", "w:gp2"}},
            {}},
       NackParsingError,
       {{"class", "notification"},
        {"id", "n1"},
        {"to", kGroup.String()},
        {"participant", kMemberA.String()},
        {"recipient", kPeer.String()},
        {"type", "w:gp2"},
        {"error", "487"}}},
      {"listed bot recipient mapped",
       Node{"message", {{"id", "m2"}, {"from", kPeer}, {"recipient", listed_bot}}, {}},
       0,
       {{"class", "message"}, {"id", "m2"}, {"to", kPeer.String()}, {"recipient", mapped.String()}}},
      {"unlisted bot recipient copied",
       Node{"message", {{"id", "m3"}, {"from", kPeer}, {"recipient", JID{"1", 0, 0, 0, "bot"}}}, {}},
       0,
       {{"class", "message"}, {"id", "m3"}, {"to", kPeer.String()}, {"recipient", "1@bot"}}},
      {"bot recipient on a receipt never mapped",
       Node{"receipt", {{"id", "r2"}, {"from", kPeer}, {"recipient", listed_bot}}, {}},
       0,
       {{"class", "receipt"}, {"id", "r2"}, {"to", kPeer.String()}, {"recipient", listed_bot.String()}}},
      {"no id and no from",
       Node{"call", {{"type", "offer"}}, {}},
       0,
       {{"class", "call"}, {"type", "offer"}}},
  };
  // Sent in order from this thread, so they arrive in order.
  for (const auto& tc : cases) (void)Internals(c).sendAck(ctx_, tc.received, tc.code);
  std::vector<Node> acks;
  ASSERT_TRUE(testkit::Eventually([&] {
    // Received is read from the start on each poll, so the earlier finds must go. Otherwise the
    // same acks would be counted again and the wait could end too early.
    acks.clear();
    for (const auto& n : service.Session(0)->Received()) {
      if (n.Tag == "ack") acks.push_back(n);
    }
    return acks.size() >= cases.size();
  }));
  // The wait accepts a surplus, so that too many acks fail here with both counts shown instead of
  // as a timeout.
  ASSERT_EQ(acks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Attrs(acks[i]), cases[i].want) << cases[i].name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(acks[i].Content)) << cases[i].name;
  }
}

// Injects one stanza at a time and waits for its events before the next, which ties each event to
// its case by position. The four stanzas give 1, 1, 1 and 4 events.
TEST_F(ReceiptTest, ReceiptsBecomeEvents) {
  testkit::ScriptedService service;
  Start(service);
  auto t = [](int64_t sec) { return base::Time::Unix(sec); };
  struct Want {
    std::vector<std::string> ids;
    JID sender;
    base::Time at;
    std::string type;
  };
  struct Case {
    std::string name;
    Node node;
    std::vector<Want> want;
  };
  // In the grouped case the outer time 1700000004 shows up in no expected event, because each user
  // node brings its own. The type read, on the other hand, is taken over from the outer stanza.
  std::vector<Case> cases = {
      {"list of items, other child skipped",
       Node{"receipt",
            {{"id", "a1"}, {"from", kPeerDevice}, {"t", "1700000001"}, {"type", "read"}},
            NodeList{Node{"list",
                          {},
                          NodeList{Node{"item", {{"id", "a2"}}, {}}, Node{"other", {{"id", "x"}}, {}},
                                   Node{"item", {{"id", "a3"}}, {}}}}}},
       {{{"a1", "a2", "a3"}, kPeerDevice, t(1700000001), "read"}}},
      {"list beside a second child gives the main id",
       Node{"receipt",
            {{"id", "b1"}, {"from", kPeerDevice}, {"t", "1700000002"}},
            NodeList{Node{"list", {}, NodeList{Node{"item", {{"id", "b2"}}, {}}}}, Node{"extra", {}, {}}}},
       {{{"b1"}, kPeerDevice, t(1700000002), ""}}},
      {"group receipt with participant",
       Node{"receipt", {{"id", "c1"}, {"from", kGroup}, {"participant", kMemberA}, {"t", "1700000003"},
                        {"type", "played"}},
            {}},
       {{{"c1"}, kMemberA, t(1700000003), "played"}}},
      {"grouped receipt: one event per member, with its own key",
       Node{"receipt",
            {{"from", kGroup}, {"t", "1700000004"}, {"type", "read"}},
            NodeList{Node{"participants",
                          {{"key", "d1"}},
                          NodeList{Node{"user", {{"jid", kMemberA}, {"t", "1700000010"}}, {}},
                                   Node{"user", {{"jid", kMemberB}, {"t", "1700000011"}}, {}}}},
                     Node{"participants",
                          {{"key", "d2"}},
                          NodeList{Node{"user", {{"jid", kMemberB}, {"t", "1700000012"}}, {}},
                                   Node{"user", {{"t", "1700000013"}}, {}},  // no jid: skipped
                                   Node{"odd", {}, {}},                        // not a user: skipped
                                   Node{"user", {{"jid", kMemberA}, {"t", "1700000014"}}, {}}}}}},
       {{{"d1"}, kMemberA, t(1700000010), "read"},
        {{"d1"}, kMemberB, t(1700000011), "read"},
        {{"d2"}, kMemberB, t(1700000012), "read"},
        {{"d2"}, kMemberA, t(1700000014), "read"}}},
  };
  size_t expected = 0;
  for (const auto& tc : cases) {
    ASSERT_TRUE(service.Inject(tc.node));
    // A running total, since collected events are not cleared between cases: 1, 2, 3 and then 7.
    expected += tc.want.size();
    ASSERT_TRUE(testkit::Eventually([&] { return Receipts().size() == expected; })) << tc.name;
    auto got = Receipts();
    for (size_t i = 0; i < tc.want.size(); ++i) {
      // Skips the events of earlier cases. For the grouped stanza the total is 7 with 4 wanted, so
      // the indexes run from 3 to 6.
      const auto& r = got[expected - tc.want.size() + i];
      const auto& w = tc.want[i];
      EXPECT_EQ(r.MessageIDs, w.ids) << tc.name << " #" << i;
      EXPECT_EQ(r.Sender, w.sender) << tc.name << " #" << i;
      EXPECT_EQ(r.Timestamp.Unix(), w.at.Unix()) << tc.name << " #" << i;
      EXPECT_EQ(r.Type.str(), w.type) << tc.name << " #" << i;
    }
  }
  // Each stanza is acknowledged once, the grouped one included.
  ASSERT_TRUE(testkit::Eventually([&] {
    // Counted by tag and not by id, because the grouped stanza has no id to look for. Each match
    // adds 1.
    int n = 0;
    for (const auto& node : service.Session(0)->Received()) n += node.Tag == "ack";
    return n == 4;
  }));
  EXPECT_EQ(lines_->Count("Failed to parse user node"), 1);
  EXPECT_EQ(lines_->Count("Unexpected node in grouped receipt participants"), 1);
}

// Both stanzas fail in parseReceipt, at different points: g1 is a group receipt with neither a
// participant nor participants children, and p1 has no time. Either way the answer is an ack with
// an error, sent even though no handler ran.
TEST_F(ReceiptTest, UnparsableReceiptIsNackedAndNotDispatched) {
  testkit::ScriptedService service;
  Start(service, /*synchronous_ack=*/true);
  struct Case {
    std::string id;
    Node node;
    std::string log;
  };
  std::vector<Case> cases = {
      {"g1", Node{"receipt", {{"id", "g1"}, {"from", kGroup}, {"t", "1700000000"}}, {}},
       "missing <participants> element in grouped receipt"},
      {"p1", Node{"receipt", {{"id", "p1"}, {"from", kPeer}}, {}}, "failed to parse read receipt attrs: ["},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(service.Inject(tc.node));
    auto ack = service.WaitFor([&](const Node& n) { return IsAckFor(n, tc.id); });
    ASSERT_TRUE(ack.has_value()) << tc.id;
    EXPECT_EQ(Attrs(*ack).at("error"), "487");
    EXPECT_EQ(Attrs(*ack).at("class"), "receipt");
    // No polling is needed: the warning is written before the handler returns its answer, so it is
    // there once the ack has arrived.
    EXPECT_EQ(lines_->Count(tc.log), 1) << tc.id;
  }
  EXPECT_TRUE(Receipts().empty());
}

// Shows that an ack is held back both for a single receipt and for a whole grouped one when just
// one member's handler fails.
TEST_F(ReceiptTest, SynchronousAckIsWithheldWhenAHandlerFails) {
  testkit::ScriptedService service;
  Start(service, /*synchronous_ack=*/true);
  // fail1 fails by its id, and grp through the member 15550099. kMemberB follows that member to
  // show that dispatch goes on after a failure and that a later success does not clear it. The
  // events add up to 1 + 3 + 1 = 5.
  std::vector<Node> stanzas = {
      Node{"receipt", {{"id", "fail1"}, {"from", kPeer}, {"t", "1700000000"}}, {}},
      // A grouped receipt whose second group has a member whose handler fails.
      Node{"receipt",
           {{"id", "grp"}, {"from", kGroup}, {"t", "1700000000"}},
           NodeList{Node{"participants", {{"key", "k1"}}, NodeList{Node{"user", {{"jid", kMemberA}, {"t", "1"}}, {}}}},
                    Node{"participants",
                         {{"key", "k2"}},
                         NodeList{Node{"user", {{"jid", JID{"15550099", 0, 0, 0, "s.whatsapp.net"}}, {"t", "2"}}, {}},
                                  Node{"user", {{"jid", kMemberB}, {"t", "3"}}, {}}}}}},
      Node{"receipt", {{"id", "ok1"}, {"from", kPeer}, {"t", "1700000000"}}, {}},
  };
  for (const auto& n : stanzas) ASSERT_TRUE(service.Inject(n));
  // Handlers run one at a time in arrival order and a synchronous ack leaves before the next stanza is handled, so
  // once the last one is acked the earlier ones would have been too.
  ASSERT_TRUE(service.WaitFor([](const Node& n) { return IsAckFor(n, "ok1"); }).has_value());
  for (const auto& n : service.Session(0)->Received()) {
    EXPECT_FALSE(IsAckFor(n, "fail1") || IsAckFor(n, "grp")) << n.String();
  }
  // Every member of the grouped receipt was still dispatched.
  EXPECT_EQ(Receipts().size(), 5u);
  EXPECT_GE(lines_->Count("Not sending ack for node"), 2);
}

// Walks through the values of the activity state: 0 gives the type inactive, while 1 and 2 both
// leave the type out. The user's own messages get sender or peer_msg instead.
TEST_F(ReceiptTest, DeliveryReceiptTypeFollowsTheActivityState) {
  testkit::ScriptedService service;
  auto& c = Start(service);
  Core& core = Internals(c).core();
  // The one message that all steps answer. Its from, participant and recipient reappear in each
  // receipt, but the receipt's id comes from the message info, so the x here is never sent back.
  Node msg{"message", {{"id", "x"}, {"from", kPeerDevice}, {"participant", kMemberA}, {"recipient", kPeer}}, {}};
  auto info = [](std::string id, bool from_me, std::string type) {
    types::MessageInfo i;
    i.ID = std::move(id);
    i.IsFromMe = from_me;
    i.Type = std::move(type);
    return i;
  };
  struct Step {
    std::function<void()> before;
    types::MessageInfo info;
    std::optional<std::string> type;  // none: no "type" attribute
  };
  // The steps build on each other and must keep their order. After r4 the state is 2, r5 leaves it
  // there, r6 puts it to 0 and r7 raises it to 1.
  std::vector<Step> steps = {
      {[] {}, info("r1", false, "text"), "inactive"},
      {[] {}, info("r2", true, "text"), "sender"},
      {[] {}, info("r3", true, "peer_msg"), "peer_msg"},
      {[&] { c.SetForceActiveDeliveryReceipts(true); }, info("r4", false, "text"), std::nullopt},
      // What announcing unavailable does: it only moves 1 back to 0, so a forced state stays.
      {[&] {
         // A failed exchange writes the current value into its first argument, so that has to be a
         // variable. Here the state is 2, the comparison with 1 fails and nothing changes.
         uint32_t one = 1;
         core.sendActiveReceipts().compare_exchange_strong(one, 0);
       },
       info("r5", false, "text"), std::nullopt},
      {[&] { c.SetForceActiveDeliveryReceipts(false); }, info("r6", false, "text"), "inactive"},
      {[&] {
         // This swap succeeds only because the step before left the state at 0; from the forced 2
         // it would do nothing.
         uint32_t zero = 0;
         core.sendActiveReceipts().compare_exchange_strong(zero, 1);
       },
       info("r7", false, "text"), std::nullopt},
  };
  for (const auto& s : steps) {
    s.before();
    (void)Internals(c).sendMessageReceipt(ctx_, s.info, msg);
    // Each step has its own id, so a receipt left from an earlier step cannot satisfy this wait.
    auto sent = service.WaitFor([&](const Node& n) {
      return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == s.info.ID;
    });
    ASSERT_TRUE(sent.has_value()) << s.info.ID;
    std::map<std::string, std::string> want{{"id", s.info.ID},
                                            {"to", kPeerDevice.String()},
                                            {"participant", kMemberA.String()},
                                            {"recipient", kPeer.String()}};
    // Without a type the expected map has no such key, and the exact comparison then requires the
    // attribute to be absent.
    if (s.type) want["type"] = *s.type;
    EXPECT_EQ(Attrs(*sent), want) << s.info.ID;
  }
}

// Runs all table cases with read receipts switched off, then turns them on for one more read, and
// ends with the two kinds of invalid arguments.
TEST_F(ReceiptTest, MarkReadBuildsTheReceipt) {
  testkit::ScriptedService service;
  std::atomic<int> privacy_queries{0};
  std::atomic<bool> receipts_off{true};
  // Routed before Start, so that a query made during login is answered too. The reply follows
  // receipts_off at the time of the query, so changing the flag has no effect until the settings
  // are fetched again.
  service.Route({"privacy", "get", "privacy"}, [&](testkit::ScriptedSession& s, const Node& n) {
    ++privacy_queries;
    s.Send(testkit::ScriptedService::Result(
        n, NodeList{Node{"privacy", {},
                         NodeList{Node{"category",
                                       {{"name", "readreceipts"}, {"value", receipts_off ? "none" : "all"}},
                                       {}}}}}));
  });
  auto& c = Start(service);
  const auto at = base::Time::Unix(1700000123);
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    JID chat;
    JID sender;
    std::vector<types::ReceiptType> type;
    std::map<std::string, std::string> want;
    std::vector<std::string> items;
  };
  // Has a device on purpose: the expected participant is the same number without the 7.
  const JID sender_device{"15550003", 0, 7, 0, "s.whatsapp.net"};
  // Newsletters turn read into read-self whatever the settings say; for the group and the direct
  // chat the setting none does it. An explicit played stays as it is. A newsletter is not a user
  // server, so a given sender is still sent as participant there, unlike in the direct chat.
  std::vector<Case> cases = {
      {"newsletter, three ids, no sender",
       {"n1", "n2", "n3"}, kNewsletter, {}, {},
       {{"id", "n1"}, {"type", "read-self"}, {"to", kNewsletter.String()}, {"t", "1700000123"}},
       {"n2", "n3"}},
      {"newsletter with a sender",
       {"s1", "s2", "s3"}, kNewsletter, sender_device, {},
       {{"id", "s1"}, {"type", "read-self"}, {"to", kNewsletter.String()}, {"t", "1700000123"},
        {"participant", "15550003@s.whatsapp.net"}},
       {"s2", "s3"}},
      {"read receipts off: played kept",
       {"p1"}, kGroup, sender_device, {types::ReceiptTypePlayed},
       {{"id", "p1"}, {"type", "played"}, {"to", kGroup.String()}, {"t", "1700000123"},
        {"participant", "15550003@s.whatsapp.net"}},
       {}},
      {"read receipts off: read becomes read-self",
       {"g1"}, kGroup, {}, {},
       {{"id", "g1"}, {"type", "read-self"}, {"to", kGroup.String()}, {"t", "1700000123"}},
       {}},
      {"direct chat never carries the participant",
       {"u1", "u2"}, kPeer, sender_device, {types::ReceiptTypeRead},
       {{"id", "u1"}, {"type", "read-self"}, {"to", kPeer.String()}, {"t", "1700000123"}},
       {"u2"}},
  };
  for (const auto& tc : cases) {
    auto s = c.MarkRead(ctx_, tc.ids, at, tc.chat, tc.sender, tc.type);
    ASSERT_TRUE(s.has_value()) << tc.name << ": " << s.error().Text();
    // The first id is the id of the stanza itself and differs in each case, so it finds the right
    // receipt among those already received.
    auto sent = service.WaitFor([&](const Node& n) {
      return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == tc.ids[0];
    });
    ASSERT_TRUE(sent.has_value()) << tc.name;
    EXPECT_EQ(Attrs(*sent), tc.want) << tc.name;
    std::vector<std::string> items;
    const auto& children = sent->GetChildren();
    // Ids after the first travel as items of a single list: n1, n2, n3 gives the items n2 and n3.
    // With one id there must be no child at all, not even an empty list.
    if (!tc.items.empty()) {
      ASSERT_EQ(children.size(), 1u) << tc.name;
      EXPECT_EQ(children[0].Tag, "list");
      for (const auto& item : children[0].GetChildren()) {
        EXPECT_EQ(item.Tag, "item");
        items.push_back(item.AttrGetter().OptionalString("id"));
      }
    } else {
      EXPECT_TRUE(children.empty()) << tc.name;
    }
    EXPECT_EQ(items, tc.items) << tc.name;
  }
  // The settings were fetched once and then read from the cache.
  EXPECT_EQ(privacy_queries.load(), 1);

  // Read receipts on: a plain read.
  receipts_off = false;
  // The cache still says none. Without a new fetch the next receipt would go out as read-self.
  ASSERT_TRUE(c.TryFetchPrivacySettings(ctx_, true).has_value());
  ASSERT_TRUE(c.MarkRead(ctx_, {"on1"}, at, kPeer, {}).has_value());
  auto on = service.WaitFor([](const Node& n) { return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == "on1"; });
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(Attrs(*on).at("type"), "read");

  // An empty id list comes back as an error result, while too many types throw. The throwing call
  // below needs an id, because the empty check runs first and would return before the types are
  // counted.
  auto empty = c.MarkRead(ctx_, {}, at, kPeer, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "no message IDs specified");
  EXPECT_THROW((void)c.MarkRead(ctx_, {"z"}, at, kPeer, {}, {types::ReceiptTypeRead, types::ReceiptTypePlayed}),
               std::logic_error);
  EXPECT_TRUE(service.Problems().empty());
}

// The two ids do different jobs: the receipt's own is the one its ack names, and the one in the
// retry child picks the message to resend. Without the child the receipt still parses, and the
// failure shows up in the retry handling.
Node Retry(std::string receipt_id, std::string message_id, bool with_child = true) {
  NodeList children;
  if (with_child) {
    children.push_back(Node{"retry", {{"id", message_id}, {"t", "1700000000"}, {"count", "1"}, {"v", "1"}}, {}});
  }
  return Node{"receipt",
              {{"id", std::move(receipt_id)}, {"from", kPeerDevice}, {"t", "1700000000"}, {"type", "retry"}},
              std::move(children)};
}

// Covers retry receipts whose resend does not succeed. A failed resend still lets the ack out, and
// the event is raised either way.
TEST_F(ReceiptTest, RetryReceiptsAreDispatchedAckedAndCounted) {
  testkit::ScriptedService service;
  auto& c = Start(service);
  auto sent = std::make_shared<WAWebProtobufsE2E::Message>();
  sent->set_conversation("hello");
  // Stores the message under the id known so that the rk cases get past the lookup that stops rt1.
  ASSERT_TRUE(Internals(c).recentMessages().addRecentMessage(ctx_, kPeer, "known", sent, nullptr).has_value());
  struct Case {
    Node node;
    std::string log;
  };
  std::vector<Case> cases = {
      {Retry("rt0", "", false), "Failed to handle retry receipt for 15550002@s.whatsapp.net/rt0 from "
                                "15550002:4@s.whatsapp.net: missing <retry> element in retry receipt"},
      {Retry("rt1", "unknown"), "couldn't find message unknown"},
  };
  // The first nine requests reach the prekey fetch and fail there; the tenth is dropped before it.
  // Each receipt says count 1, so the limit rests on the client's own counter and not on the
  // number in the stanza.
  for (int i = 1; i <= 10; ++i) {
    cases.push_back({Retry("rk" + std::to_string(i), "known"),
                     i < 10 ? "failed to fetch prekeys: got error getting prekeys"
                            : "Dropping retry request from 15550002:4@s.whatsapp.net for known: internal retry "
                              "counter is 10"});
  }
  // The same line repeats across cases: wait for this case's own occurrence, not the first one.
  std::map<std::string, int> expected_lines;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    const auto id = tc.node.AttrGetter().OptionalString("id");
    // For rk3 this is 3: the two earlier occurrences of the prekey line are already logged and
    // must not satisfy the wait.
    const int want = ++expected_lines[tc.log];
    ASSERT_TRUE(service.Inject(tc.node));
    // Acked once, by the retry handling, and dispatched as well.
    ASSERT_TRUE(service.WaitFor([&](const Node& n) { return IsAckFor(n, id); }).has_value()) << id;
    // Each case adds exactly one event, so the new one sits at index i.
    ASSERT_TRUE(testkit::Eventually([&] { return Receipts().size() == i + 1; })) << id;
    EXPECT_EQ(Receipts()[i].Type, types::ReceiptTypeRetry);
    EXPECT_TRUE(testkit::Eventually([&] { return lines_->Count(tc.log) >= want; })) << id << ": " << tc.log;
  }
  // The waits above accept more lines than wanted; this exact count shows that the tenth request
  // fetched nothing.
  EXPECT_EQ(lines_->Count("failed to fetch prekeys: got error getting prekeys"), 9);
  // Checked after all cases are through. The ack depends on both the event dispatch and the resend
  // task, and the two together must still produce a single one.
  for (const auto& tc : cases) {
    int acks = 0;
    for (const auto& n : service.Session(0)->Received()) acks += IsAckFor(n, tc.node.AttrGetter().OptionalString("id"));
    EXPECT_EQ(acks, 1);
  }
}

}  // namespace
}  // namespace pellix::testing
