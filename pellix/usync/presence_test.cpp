// Presence and chat state: what the senders write, the receipt mode they leave, and the events of received nodes.
#include "pellix/store/device.h"
#include "pellix/usync/users.h"
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

class PresenceTest : public UsersTest {
 protected:
  // Returns a reference to the live mode, so a test can set the starting value as well as read the
  // result.
  std::atomic<uint32_t>& Receipts() { return Internals(C()).core().sendActiveReceipts(); }
  void SetPushName(std::string name) {
    C().Store->UpdateIdentity([&](store::DeviceIdentity& id) { id.PushName = std::move(name); });
  }
};

TEST_F(PresenceTest, SendPresenceAndTheReceiptMode) {
  // Without a push name nothing is sent and the mode stays.
  auto refused = C().SendPresence(ctx_, types::PresenceAvailable);
  // The refusal must come before any side effect: the mode is still 0 although the requested state
  // was "available".
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrNoPushName));
  EXPECT_EQ(Receipts().load(), 0u);

  SetPushName("Ann");
  struct Step {
    uint32_t before;
    types::Presence state;
    uint32_t after;
  };
  // Every pair is set up afresh, so the rows do not depend on one another. Modes 0 and 1 follow
  // the announced state, and mode 2 survives both "available" and "unavailable".
  const std::vector<Step> steps = {{0, types::PresenceAvailable, 1}, {1, types::PresenceAvailable, 1},
                                   {1, types::PresenceUnavailable, 0}, {2, types::PresenceUnavailable, 2},
                                   {2, types::PresenceAvailable, 2}, {0, types::PresenceUnavailable, 0}};
  for (const auto& step : steps) {
    // Overwrites what the previous step left behind. The fourth step, for example, needs mode 2,
    // which SendPresence itself never sets.
    Receipts() = step.before;
    ASSERT_TRUE(C().SendPresence(ctx_, step.state).has_value());
    EXPECT_EQ(Receipts().load(), step.after) << step.before << " " << step.state;
  }
  // The service may see the nodes later than the calls return, so the test waits for the full
  // count before it reads any by index. A presence from the refused call above would also upset
  // this count.
  ASSERT_TRUE(testkit::Eventually([&] { return SentTag("presence").size() == steps.size(); }));
  EXPECT_EQ(SentTag("presence")[0].String(), "<presence name=\"Ann\" type=\"available\"/>");
  EXPECT_EQ(SentTag("presence")[2].String(), "<presence name=\"Ann\" type=\"unavailable\"/>");
  // Each "available" also sends the session telemetry.
  ASSERT_TRUE(testkit::Eventually([&] { return SentTag("ib").size() == 3; }));
  EXPECT_EQ(SentTag("ib")[0].GetChildByTag({"unified_session"}).Tag, "unified_session");

  // A Messenger client needs no name and sends none.
  SetPushName("");
  // With the name cleared, the same call would fail as at the start of the test. The Messenger
  // configuration alone makes the difference.
  C().MessengerConfig = MessengerConfig{};
  ASSERT_TRUE(C().SendPresence(ctx_, types::PresenceUnavailable).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return SentTag("presence").size() == steps.size() + 1; }));
  EXPECT_EQ(SentTag("presence").back().String(), "<presence type=\"unavailable\"/>");
}

TEST_F(PresenceTest, SubscribeAndChatState) {
  // No token is available here and the client does not insist on one, so the subscription goes out
  // without it and a debug line is logged.
  ASSERT_TRUE(C().SubscribePresence(ctx_, PN("8", 2)).has_value());
  C().ErrorOnSubscribePresenceWithoutToken = true;
  auto refused = C().SubscribePresence(ctx_, PN("8", 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrNoPrivacyToken));
  // The address passed in has device 2, but the error names the user without the device.
  EXPECT_EQ(refused.error().Text(), "no privacy token stored for 8@s.whatsapp.net");

  // The three rows cover the media rule: audio is written for composing, the text kind adds no
  // attribute, and paused ignores the audio it is given.
  const std::vector<std::tuple<types::ChatPresence, types::ChatPresenceMedia, std::string>> states = {
      {types::ChatPresenceComposing, types::ChatPresenceMediaAudio, "<composing media=\"audio\"/>"},
      {types::ChatPresenceComposing, types::ChatPresenceMediaText, "<composing/>"},
      {types::ChatPresencePaused, types::ChatPresenceMediaAudio, "<paused/>"},
  };
  for (const auto& [state, media, child] : states)
    ASSERT_TRUE(C().SendChatPresence(ctx_, PN("8"), state, media).has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return SentTag("chatstate").size() == states.size(); }));
  for (size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(SentTag("chatstate")[i].String(), "<chatstate to=\"8@s.whatsapp.net\">" + std::get<2>(states[i]) +
                                                     "</chatstate>");
  // Of the two subscriptions just the first was sent, and it kept the device in the address. The
  // refused one left neither a node nor a second debug line.
  ASSERT_EQ(SentTag("presence").size(), 1u);
  EXPECT_EQ(SentTag("presence")[0].String(), "<presence to=\"8:2@s.whatsapp.net\" type=\"subscribe\"/>");
  EXPECT_EQ(lines_->Count("Trying to subscribe to presence of 8:2@s.whatsapp.net without privacy token"), 1);
}

TEST_F(PresenceTest, SubscribeWithAToken) {
  Internals internals(C());
  // Builds a separate Users on the client's core with a token lookup of its own, so that one
  // address yields a token and another makes the lookup fail.
  usync::Users users(internals.core(), [](const base::Context&, const types::JID& jid) -> base::Result<Bytes> {
    if (jid.User == "bad") return base::Fail(base::Error::New("store down"));
    return Bytes{0xAB};
  });
  ASSERT_TRUE(users.SubscribePresence(ctx_, PN("8"), true).has_value());
  // The last argument allows subscribing without a token, yet the call fails: a broken lookup is
  // not treated as a missing token.
  auto failed = users.SubscribePresence(ctx_, PN("bad"), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to get privacy token: store down");
  ASSERT_TRUE(testkit::Eventually([&] { return SentTag("presence").size() == 1; }));
  // The one-byte token 0xAB is shown in hexadecimal by the node's text form.
  EXPECT_EQ(SentTag("presence")[0].String(),
            "<presence to=\"8@s.whatsapp.net\" type=\"subscribe\"><tctoken>ab</tctoken></presence>");
}

TEST_F(PresenceTest, ReceivedPresenceAndChatState) {
  struct Received {
    Node node;
    std::string outcome;  // the event as text, or the warning logged instead
  };
  // Rows whose outcome starts with "presence " or "chat " expect an event; the others expect a log
  // warning and no event. The "recording" row ends in a space because its media is empty. The last
  // row is a group address with no participant, which fails while the source is parsed, before the
  // children are looked at.
  const std::vector<Received> cases = {
      {Node{"presence", {{"from", PN("9")}, {"type", std::string("unavailable")}, {"last", std::string("1700000000")}}, {}},
       "presence 9@s.whatsapp.net unavailable=1 last=1700000000"},
      {Node{"presence", {{"from", PN("9")}, {"last", std::string("deny")}}, {}},
       "presence 9@s.whatsapp.net unavailable=0 last=zero"},
      {Node{"presence", {{"from", PN("9")}, {"type", std::string("available")}}, {}},
       "presence 9@s.whatsapp.net unavailable=0 last=zero"},
      {Node{"presence", {{"type", std::string("unavailable")}}, {}}, "Error parsing presence event"},
      {Node{"presence", {{"from", PN("9")}, {"last", std::string("soon")}}, {}}, "Error parsing presence event"},
      {Node{"chatstate", {{"from", PN("9")}}, NodeList{Node{"composing", {{"media", std::string("audio")}}, {}}}},
       "chat 9@s.whatsapp.net composing audio"},
      {Node{"chatstate", {{"from", PN("9")}}, NodeList{Node{"recording", {}, {}}}}, "chat 9@s.whatsapp.net recording "},
      {Node{"chatstate", {{"from", PN("9")}}, NodeList{Node{"paused", {}, {}}, Node{"paused", {}, {}}}},
       "Failed to parse chat state update: unexpected number of children in element (2)"},
      {Node{"chatstate", {{"from", types::JID{"1-2", 0, 0, 0, "g.us"}}}, NodeList{Node{"paused", {}, {}}}},
       "Failed to parse chat state update: "},
  };
  std::vector<std::string> outcomes;
  // The handler appends while the test body polls, so both take this lock around the list.
  std::mutex mu;
  // Records just the two event types under test. Other events of the client leave the list alone
  // and cannot disturb the size comparisons.
  C().AddEventHandler([&](const events::Event& e) {
    std::lock_guard g(mu);
    if (const auto* p = e.As<events::Presence>())
      outcomes.push_back("presence " + p->From.String() + " unavailable=" + std::to_string(p->Unavailable) +
                         " last=" + (p->LastSeen.IsZero() ? "zero" : std::to_string(p->LastSeen.Unix())));
    if (const auto* c = e.As<events::ChatPresence>())
      outcomes.push_back("chat " + c->Chat.String() + " " + c->State.str() + " " + c->Media.str());
  });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.node.String());
    size_t seen = 0;
    {
      // The lock ends with this block. Holding it during the injection would keep the handler from
      // recording the event.
      std::lock_guard g(mu);
      seen = outcomes.size();
    }
    // Some warnings occur in more than one row: "Error parsing presence event" is expected twice,
    // and the last row's text is also the start of the one before it. The count taken here lets
    // each row look for one new line.
    const int warned = lines_->Count(tc.outcome);
    ASSERT_TRUE(service_.Inject(tc.node));
    const bool isEvent = tc.outcome.starts_with("presence ") || tc.outcome.starts_with("chat ");
    if (isEvent) {
      ASSERT_TRUE(testkit::Eventually([&] {
        std::lock_guard g(mu);
        // Exactly one new event is expected, so a node that is dispatched twice can also make the
        // row fail.
        return outcomes.size() == seen + 1;
      }));
      std::lock_guard g(mu);
      EXPECT_EQ(outcomes.back(), tc.outcome);
    } else {
      ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count(tc.outcome) == warned + 1; }));
      std::lock_guard g(mu);
      // The warning has been logged by now, and the list must not have grown: a malformed node is
      // dropped, not passed on in part.
      EXPECT_EQ(outcomes.size(), seen);
    }
  }
  // These two lines belong to rows that did produce events, which shows that an unknown state or
  // type is logged without stopping the event.
  EXPECT_EQ(lines_->Count("Unrecognized chat presence state recording"), 1);
  EXPECT_EQ(lines_->Count("Unrecognized presence type 'available' in presence event from 9@s.whatsapp.net"), 1);
}

}  // namespace
}  // namespace pellix::testing
