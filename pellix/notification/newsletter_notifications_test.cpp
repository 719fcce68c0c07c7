// Newsletter live updates and the query interface's pushed documents, as the service sends them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pellix/notification/notifications_fixture.h"

namespace pellix::testing {
namespace {

// Live updates carry this address as an attribute and the JSON documents carry it as text through
// String(), so the join, leave and mute checks also cover parsing it back.
const JID kChannel{"120363000000000077", 0, 0, 0, std::string(types::NewsletterServer)};

// A message content whose only field is conversation (1) = "hi", written out by hand.
const Bytes kHi{0x0a, 0x02, 'h', 'i'};

// The time here, 1700000100, differs from the 1700000200 that the live update test gives its
// notification, so a timestamp taken from the wrong node would show.
Node Message(const char* server_id, const char* id, NodeList children) {
  return Node{"message",
              {{"server_id", std::string(server_id)},
               {"id", std::string(id)},
               {"type", std::string("text")},
               {"t", std::string("1700000100")}},
              std::move(children)};
}
// The tag is a parameter because reactions are counted under any tag, which the live update test
// covers by passing "r" and "other".
Node Reaction(const std::string& tag, const std::string& code, const char* count) {
  return Node{tag, {{"code", code}, {"count", std::string(count)}}, {}};
}

// Delivers notifications to a client with synchronous acks and returns the newsletter events
// raised meanwhile, so a test can check both their number and their order.
class NewsletterNotificationsTest : public NotificationsTest {
 protected:
  // The ack of an inline handler then leaves after the handler, so its events are in by the time it arrives.
  void SetUp() override {
    NotificationsTest::SetUp();
    Start([](Client& c) { c.SynchronousAck = true; });
  }
  // The newsletter events the notification raised (connection events of the login may still be arriving).
  std::vector<events::Event> DeliverAndCollect(const Node& n) {
    // The number of events before the delivery marks where the new ones begin: with 5 before and 7
    // after, the loop looks at indexes 5 and 6.
    const size_t before = events_->All().size();
    EXPECT_TRUE(Deliver(n));
    std::vector<events::Event> out;
    const auto all = events_->All();
    for (size_t i = before; i < all.size(); ++i) {
      const auto& e = all[i];
      // An event type missing from this condition is dropped from the result, so a new kind has to
      // be added here before a test can see it.
      if (e.Is<events::NewsletterLiveUpdate>() || e.Is<events::NewsletterJoin>() || e.Is<events::NewsletterLeave>() ||
          e.Is<events::NewsletterMuteChange>() || e.Is<events::NotifyAccountReachoutTimelock>()) {
        out.push_back(e);
      }
    }
    return out;
  }
};

// Puts one well-formed message beside a foreign tag, undecodable bytes and content that is not
// bytes. Three messages out of four children show that bad content does not drop a message, while
// a foreign tag does.
TEST_F(NewsletterNotificationsTest, LiveUpdatesCarryEveryMessage) {
  auto got = DeliverAndCollect(Notification(
      "newsletter", "L1", {{"from", kChannel}, {"t", std::string("1700000200")}},
      NodeList{Node{
          "live_updates", {},
          NodeList{Message("101", "M1",
                           NodeList{Node{"plaintext", {}, kHi},
                                    Node{"reactions", {}, NodeList{Reaction("reaction", "👍", "3")}},
                                    Node{"reactions", {},
                                         NodeList{Reaction("reaction", "❤", "5"), Reaction("r", "❤", "6"),
                                                  Reaction("other", "🙏", "1")}},
                                    Node{"views_count", {{"count", std::string("40")}}, {}}, Node{"junk", {}, {}}}),
                   Node{"not-a-message", {}, {}},
                   Message("102", "M2", NodeList{Node{"plaintext", {}, Bytes{0xff}}}),
                   Message("103", "M3", NodeList{Node{"plaintext", {}, NodeList{Node{"x", {}, {}}}}})}}}));
  // The messages of one notification travel together in a single event, not one event each.
  ASSERT_EQ(got.size(), 1u);
  auto* update = got[0].As<events::NewsletterLiveUpdate>();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->JID, kChannel);
  EXPECT_EQ(update->Time.Unix(), 1700000200);
  ASSERT_EQ(update->Messages.size(), 3u);

  const auto& first = *update->Messages[0];
  EXPECT_EQ(first.MessageServerID, 101);
  EXPECT_EQ(first.MessageID, "M1");
  EXPECT_EQ(first.Type, "text");
  EXPECT_EQ(first.Timestamp.Unix(), 1700000100);
  ASSERT_TRUE(first.Message);
  EXPECT_EQ(first.Message->conversation(), "hi");
  // The second "reactions" element replaces the first; a repeated code keeps its last count; any tag counts.
  ASSERT_TRUE(first.ReactionCounts.has_value());
  // Adding up repeated codes would give ❤ 11 instead of 6, and merging the two elements would keep
  // 👍 with its 3.
  EXPECT_EQ(*first.ReactionCounts, (std::map<std::string, int64_t>{{"❤", 6}, {"🙏", 1}}));
  EXPECT_EQ(first.ViewsCount, 40);

  // Undecodable content: the message stays, without content, after one warning. Content that is not bytes is
  // ignored without a line.
  const auto& second = *update->Messages[1];
  // Message 102 carries the lone byte 0xff, which announces a further byte that never comes, so
  // the decode fails.
  EXPECT_EQ(second.MessageServerID, 102);
  EXPECT_FALSE(second.Message);
  // Without a reactions element the optional stays unset and does not hold an empty map, whereas a
  // missing views_count simply reads as 0.
  EXPECT_FALSE(second.ReactionCounts.has_value());
  EXPECT_EQ(second.ViewsCount, 0);
  EXPECT_FALSE(update->Messages[2]->Message);
  EXPECT_EQ(lines_->Count("Failed to unmarshal newsletter message"), 1);
}

TEST_F(NewsletterNotificationsTest, LiveUpdatesWithoutTheirElement) {
  // The notification's own "message" children are read.
  auto bare = DeliverAndCollect(Notification("newsletter", "L2", {{"from", kChannel}},
                                             NodeList{Message("201", "B1", {}), Message("202", "B2", {})}));
  ASSERT_EQ(bare.size(), 1u);
  auto* update = bare[0].As<events::NewsletterLiveUpdate>();
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(update->Messages.size(), 2u);
  EXPECT_EQ(update->Messages[0]->MessageID, "B1");
  EXPECT_EQ(update->Messages[1]->MessageID, "B2");

  // Nothing at all still makes an (empty) update; missing attributes are the empty address and the zero time.
  Node empty{"notification", {{"type", std::string("newsletter")}, {"id", std::string("L3")}}, {}};
  auto none = DeliverAndCollect(empty);
  ASSERT_EQ(none.size(), 1u);
  update = none[0].As<events::NewsletterLiveUpdate>();
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->Messages.empty());
  EXPECT_TRUE(update->JID.IsEmpty());
  EXPECT_TRUE(update->Time.IsZero());
}

// Builds a mex notification with one update child per document, in the given order, each with the
// op_name that the checks expect. When with_time is false, the t attribute is left out altogether,
// not sent empty.
Node Mex(const std::string& id, const std::vector<std::string>& documents, bool with_time = true) {
  NodeList updates;
  for (const auto& d : documents) updates.push_back(Node{"update", {{"op_name", std::string("NotificationOp")}}, ToBytes(d)});
  binary::AttrMap attrs{{"type", std::string("mex")}, {"id", id}, {"from", types::ServerJID}};
  if (with_time) attrs["t"] = std::string("1700000300");
  return Node{"notification", std::move(attrs), std::move(updates)};
}

// Table test that sends each document as the sole update of its own notification. A case with a
// check expects exactly one event that passes it, and a case without one expects none. The
// errorLine flag then separates documents that fail to decode from those that decode but hold
// nothing the client acts on.
TEST_F(NewsletterNotificationsTest, MexUpdatesBecomeTheirEvents) {
  const std::string channel = kChannel.String();
  struct Case {
    const char* name;
    std::string document;
    std::function<void(const events::Event&)> check;  // null: no event
    bool errorLine = false;
  };
  // Takes any event that has a Mex member, so one check covers all four kinds. The time comes from
  // the notification and the name from the update child, so this also shows that the two were
  // combined.
  auto mexOf = [](const auto& e) {
    EXPECT_EQ(e.Mex.Timestamp.Unix(), 1700000300);
    EXPECT_EQ(e.Mex.OpName, "NotificationOp");
  };
  const std::vector<Case> cases = {
      {"join", R"({"data":{"xwa2_notify_newsletter_on_join":{"id":")" + channel +
                   R"(","state":{"type":"ACTIVE"},"thread_metadata":{"name":{"text":"Tide tables","id":"n1"},)"
                   R"("subscribers_count":"12"},"viewer_metadata":{"mute":"OFF","role":"SUBSCRIBER"}}}})",
       [&](const events::Event& e) {
         auto* join = e.As<events::NewsletterJoin>();
         ASSERT_NE(join, nullptr);
         mexOf(*join);
         EXPECT_EQ(join->ID, kChannel);
         // The document says ACTIVE, SUBSCRIBER and OFF while the expected values are in lower
         // case, so decoding has to fold the case.
         EXPECT_EQ(join->State.Type, types::NewsletterState("active"));
         EXPECT_EQ(join->ThreadMeta.Name.Text, "Tide tables");
         // The count arrives as the quoted text "12" and has to come out as the number 12.
         EXPECT_EQ(join->ThreadMeta.SubscriberCount.value, 12);
         ASSERT_TRUE(join->ViewerMeta.has_value());
         EXPECT_EQ(join->ViewerMeta->Role, types::NewsletterRole("subscriber"));
         EXPECT_EQ(join->ViewerMeta->Mute, types::NewsletterMuteState("off"));
       }},
      {"leave, role in lower case",
       R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":")" + channel + R"(","role":"OWNER"},"extra":1}})",
       [&](const events::Event& e) {
         // This document also has an unknown key, "extra", next to the leave object; it must not
         // fail the decode.
         auto* leave = e.As<events::NewsletterLeave>();
         ASSERT_NE(leave, nullptr);
         mexOf(*leave);
         EXPECT_EQ(leave->ID, kChannel);
         EXPECT_EQ(leave->Role, types::NewsletterRole("owner"));
       }},
      {"mute change, state in lower case",
       R"({"data":{"xwa2_notify_newsletter_on_mute_change":{"id":")" + channel + R"(","mute":"ON"}}})",
       [&](const events::Event& e) {
         auto* mute = e.As<events::NewsletterMuteChange>();
         ASSERT_NE(mute, nullptr);
         mexOf(*mute);
         EXPECT_EQ(mute->ID, kChannel);
         EXPECT_EQ(mute->Mute, types::NewsletterMuteState("on"));
       }},
      {"reach-out time lock",
       R"({"data":{"xwa2_notify_account_reachout_timelock":{"enforcement_type":"SPAM","is_active":true,)"
       R"("time_enforcement_ends":"1700003600"}}})",
       [&](const events::Event& e) {
         auto* lock = e.As<events::NotifyAccountReachoutTimelock>();
         ASSERT_NE(lock, nullptr);
         mexOf(*lock);
         EXPECT_EQ(lock->EnforcementType, "SPAM");
         EXPECT_TRUE(lock->IsActive);
         // The end time is quoted in the document. The same number without quotes is a decoding
         // error, as a later case shows.
         EXPECT_EQ(lock->TimeEnforcementEnds.Unix(), 1700003600);
       }},
      {"time lock ending \"0\" is the zero time",
       R"({"data":{"xwa2_notify_account_reachout_timelock":{"is_active":false,"time_enforcement_ends":"0"}}})",
       [](const events::Event& e) {
         auto* lock = e.As<events::NotifyAccountReachoutTimelock>();
         ASSERT_NE(lock, nullptr);
         EXPECT_TRUE(lock->TimeEnforcementEnds.IsZero());
         EXPECT_FALSE(lock->IsActive);
       }},
      {"time lock ending \"\" is the zero time",
       R"({"data":{"xwa2_notify_account_reachout_timelock":{"time_enforcement_ends":""}}})",
       [](const events::Event& e) {
         // This document leaves out enforcement_type and is_active as well, so it also shows that
         // missing keys do not fail the decode.
         auto* lock = e.As<events::NotifyAccountReachoutTimelock>();
         ASSERT_NE(lock, nullptr);
         EXPECT_TRUE(lock->TimeEnforcementEnds.IsZero());
       }},
      {"join and leave: only the join",
       R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":")" + channel +
           R"(","role":"owner"},"xwa2_notify_newsletter_on_join":{"id":")" + channel + R"("}}})",
       [](const events::Event& e) { EXPECT_NE(e.As<events::NewsletterJoin>(), nullptr); }},
      {"a null object counts as absent",
       R"({"data":{"xwa2_notify_newsletter_on_join":null,"xwa2_notify_newsletter_on_mute_change":{"id":")" + channel +
           R"(","mute":"off"}}})",
       [](const events::Event& e) { EXPECT_NE(e.As<events::NewsletterMuteChange>(), nullptr); }},
      {"empty data", R"({"data":{}})", nullptr},
      {"no data", R"({"errors":[]})", nullptr},
      {"not JSON", R"({"data":)", nullptr, true},
      {"an id that is no address", R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"1:x@newsletter"}}})", nullptr,
       true},
      {"a time lock ending given as a number",
       R"({"data":{"xwa2_notify_account_reachout_timelock":{"time_enforcement_ends":1700003600}}})", nullptr, true},
      {"a time lock ending that is no number",
       R"({"data":{"xwa2_notify_account_reachout_timelock":{"time_enforcement_ends":"soon"}}})", nullptr, true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The recorded log lines pile up over the whole table, so both counts are taken before each
    // delivery and only what this case added is judged.
    const int errors_before = lines_->Count("Failed to unmarshal JSON in mex event");
    const size_t lines_before = lines_->Lines().size();
    auto got = DeliverAndCollect(Mex("X" + std::to_string(++n), {tc.document}));
    if (tc.check) {
      // An ASSERT is needed because the next line reads got[0]. Its failure leaves the whole test,
      // so the remaining cases do not run.
      ASSERT_EQ(got.size(), 1u);
      // A failing ASSERT inside check returns only from that function, so the loop still goes on
      // to the log checks and the next case.
      tc.check(got[0]);
    } else {
      EXPECT_TRUE(got.empty());
    }
    // This runs for the cases that raise an event too: a successful decode has to leave the count
    // as it was.
    EXPECT_EQ(lines_->Count("Failed to unmarshal JSON in mex event"), errors_before + (tc.errorLine ? 1 : 0));
    if (!tc.check && !tc.errorLine) {
      // Nothing to say about an update the client does not know (the frame traces have loggers of their own).
      const auto all = lines_->Lines();
      // Starts at the first line this case added, so messages logged by earlier cases or during
      // the login are not held against it.
      for (size_t i = lines_before; i < all.size(); ++i) {
        EXPECT_NE(all[i].module, "pellix") << all[i].message;
      }
    }
  }
}

// Checks that the updates of one notification are handled independently, by mixing two good
// documents with children that must be skipped for different reasons.
TEST_F(NewsletterNotificationsTest, MexNotificationsWithSeveralUpdates) {
  const std::string leave =
      R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":")" + kChannel.String() + R"(","role":"admin"}}})";
  const std::string mute =
      R"({"data":{"xwa2_notify_newsletter_on_mute_change":{"id":")" + kChannel.String() + R"(","mute":"on"}}})";
  // One event per update, in order; a broken update in between does not stop the rest. Without "t" the time is zero.
  Node n = Mex("Y1", {leave, "not json", mute}, /*with_time=*/false);
  // A reference into n, so the edits below change the very notification that is delivered.
  auto& updates = std::get<NodeList>(n.Content);
  // The children end up as the leave, an update holding nodes instead of bytes, the broken text,
  // the mute change and, after the next line, a leave under another tag: five children, two of
  // which raise an event.
  updates.insert(updates.begin() + 1, Node{"update", {}, NodeList{Node{"x", {}, {}}}});
  // The document itself is valid, so a third event would mean that the tag is not being checked.
  updates.push_back(Node{"other", {}, ToBytes(leave)});
  auto got = DeliverAndCollect(n);
  ASSERT_EQ(got.size(), 2u);
  auto* first = got[0].As<events::NewsletterLeave>();
  auto* second = got[1].As<events::NewsletterMuteChange>();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->Mex.Timestamp.IsZero());
  EXPECT_EQ(first->Role, types::NewsletterRole("admin"));
  EXPECT_EQ(second->Mute, types::NewsletterMuteState("on"));
  // Only the text that is not JSON reaches the decoder and fails there. The update without bytes
  // and the foreign tag are passed over before that and must not add to the count.
  EXPECT_EQ(lines_->Count("Failed to unmarshal JSON in mex event"), 1);
}

}  // namespace
}  // namespace pellix::testing
