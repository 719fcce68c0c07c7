// Notifications as the service sends them: each is acknowledged, and each kind leaves its store changes, events and
// log lines.
#include <gtest/gtest.h>

#include <map>

#include "pellix/notification/notifications.h"
#include "pellix/notification/notifications_fixture.h"

namespace pellix::testing {
namespace {

// Four notifications go in, and their events and log lines are checked together at the end.
// Deliver returns on the ack, which can come before the handler has run, so the results are polled
// for rather than read at once.
TEST_F(NotificationsTest, PicturesStatusesAndBlocklistsBecomeEvents) {
  auto& c = Start();
  const JID contact = J("15550009@s.whatsapp.net");
  // Four children exercise one branch each: a "set" with an id gives an event, a "delete" gives
  // one with Remove set, a "set" without an id is only logged, and an unknown tag leaves neither
  // event nor warning. N1 thus yields two of the three picture events awaited below.
  ASSERT_TRUE(Deliver(Notification(
      "picture", "N1", {{"from", contact}},
      NodeList{Node{"set", {{"jid", contact}, {"author", J("15550010@s.whatsapp.net")}, {"id", std::string("P1")}}, {}},
               Node{"delete", {{"jid", J("15550011@s.whatsapp.net")}}, {}},
               Node{"set", {{"jid", J("15550012@s.whatsapp.net")}}, {}},
               Node{"other", {{"jid", J("15550013@s.whatsapp.net")}}, {}}})));
  ASSERT_TRUE(Deliver(Notification("status", "N2", {{"from", contact}},
                                   NodeList{Node{"set", {}, ToBytes("out fishing")}})));
  // The content here is a node list where text is expected, so N3 must end in a log line and add
  // no second UserAbout event.
  ASSERT_TRUE(Deliver(Notification("status", "N3", {{"from", contact}},
                                   NodeList{Node{"set", {}, NodeList{Node{"x", {}, {}}}}})));
  // One account_sync carries three children, and each must be handled whatever its neighbours
  // hold. The second blocklist item has no jid, so it is dropped with a warning while the first
  // still reaches the event.
  ASSERT_TRUE(Deliver(Notification(
      "account_sync", "N4", {{"from", c.Store->GetJID().ToNonAD()}},
      NodeList{Node{"blocklist",
                    {{"action", std::string("modify")}, {"dhash", std::string("d2")}, {"prev_dhash", std::string("d1")}},
                    NodeList{Node{"item", {{"jid", contact}, {"action", std::string("block")}}, {}},
                             Node{"item", {{"action", std::string("unblock")}}, {}}}},
               Node{"picture", {}, {}}, Node{"mystery", {}, {}}})));
  ASSERT_TRUE(testkit::Eventually([&] { return Events<events::Blocklist>().size() == 1; }));
  // The third picture event comes from the "picture" child of N4, the last notification. The
  // checks on N1 to N3 below have no wait of their own and count on those having been handled by
  // the time this event shows up.
  ASSERT_TRUE(testkit::Eventually([&] { return Events<events::Picture>().size() == 3; }));

  auto pictures = Events<events::Picture>();
  EXPECT_EQ(pictures[0].JID, contact);
  EXPECT_EQ(pictures[0].Author, J("15550010@s.whatsapp.net"));
  EXPECT_EQ(pictures[0].PictureID, "P1");
  EXPECT_FALSE(pictures[0].Remove);
  // The time is the "t" attribute that the Notification helper puts on the outer node, since the
  // "set" child carries none.
  EXPECT_EQ(pictures[0].Timestamp.Unix(), 1700000000);
  EXPECT_EQ(pictures[1].JID, J("15550011@s.whatsapp.net"));
  EXPECT_TRUE(pictures[1].Remove);
  EXPECT_EQ(pictures[1].PictureID, "");
  // A "picture" child of account_sync names nobody, so the event is about the own account, in the
  // form without a device part.
  EXPECT_EQ(pictures[2].JID, c.Store->GetJID().ToNonAD());
  EXPECT_EQ(lines_->Count("Ignoring picture change notification with unexpected attributes"), 1);

  auto about = Events<events::UserAbout>();
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].JID, contact);
  EXPECT_EQ(about[0].Status, "out fishing");
  EXPECT_EQ(lines_->Count("Set status notification has unexpected content"), 1);

  auto blocklist = Events<events::Blocklist>()[0];
  EXPECT_EQ(blocklist.Action, events::BlocklistAction("modify"));
  EXPECT_EQ(blocklist.DHash, "d2");
  EXPECT_EQ(blocklist.PrevDHash, "d1");
  ASSERT_EQ(blocklist.Changes.size(), 1u);
  EXPECT_EQ(blocklist.Changes[0].JID, contact);
  EXPECT_EQ(blocklist.Changes[0].Action, events::BlocklistChangeAction("block"));
  EXPECT_EQ(lines_->Count("Unexpected data in blocklist event child"), 1);
  // "mystery" follows "picture" in N4, so its log line may still be on its way when the third
  // picture event is seen; hence the separate wait.
  EXPECT_TRUE(testkit::Eventually([&] { return lines_->Count("Unhandled account sync item mystery") == 1; }));
}

// Covers which address a token is filed under, and which tokens are kept. With a sender_lid the
// token goes under that LID without its device part: 99990009:4@lid is looked up as 99990009@lid.
// T2 has no sender_lid, and its token is found under the phone number address it came from.
TEST_F(NotificationsTest, PrivacyTokensAreStoredUnderTheSendersLID) {
  auto& c = Start();
  const JID pn = J("15550009@s.whatsapp.net");
  const JID lid = J("99990009@lid");
  ASSERT_TRUE(Deliver(Notification(
      "privacy_token", "T1", {{"from", pn}, {"sender_lid", J("99990009:4@lid")}},
      NodeList{Node{"tokens", {},
                    NodeList{Node{"token", {{"type", std::string("trusted_contact")}, {"t", std::string("1700000100")}},
                                  ToBytes("token-1")},
                             Node{"token", {{"type", std::string("other")}}, ToBytes("x")},
                             Node{"junk", {}, {}}}}})));
  // The ack leaves before the handler runs, and the handler goes through the children in order: wait for the word
  // on the last one.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return lines_->Count("privacy_token notification contained unexpected <junk> tag") == 1; }));
  // GetPrivacyToken has two layers: the outer value says the lookup worked, the inner one that a
  // token exists. Both are checked before the double dereference.
  auto stored = c.Store->PrivacyTokens->GetPrivacyToken(ctx_, lid);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->Token, ToBytes("token-1"));
  // The token's own "t" (1700000100) is what counts, not the 1700000000 of the enclosing
  // notification.
  EXPECT_EQ((*stored)->Timestamp.Unix(), 1700000100);
  EXPECT_EQ(lines_->Count("privacy_token notification contained unexpected token type other"), 1);

  // Without "t" the token is kept all the same, with a warning.
  const JID other = J("15550020@s.whatsapp.net");
  ASSERT_TRUE(Deliver(Notification(
      "privacy_token", "T2", {{"from", other}},
      NodeList{Node{"tokens", {}, NodeList{Node{"token", {{"type", std::string("trusted_contact")}}, ToBytes("t2")}}}})));
  ASSERT_TRUE(testkit::Eventually([&] {
    auto s = c.Store->PrivacyTokens->GetPrivacyToken(ctx_, other);
    return s.has_value() && s->has_value();
  }));
  auto second = c.Store->PrivacyTokens->GetPrivacyToken(ctx_, other);
  EXPECT_EQ((*second)->Token, ToBytes("t2"));
  // The count covers T1 as well. The "other" token there had no "t" either, yet only the
  // trusted_contact token of T2 may cause this warning. It is read without a wait, so the warning
  // has to be logged before the token is stored.
  EXPECT_EQ(lines_->Count("privacy_token notification is missing some fields"), 1);
}

// The sender decides what an encrypt notification means: from the server it reports how many
// pre-keys are left, from a contact it announces a new identity.
TEST_F(NotificationsTest, EncryptNotificationsUploadKeysOrResetAContact) {
  auto& c = Start();
  // Five keys left: nothing to do. Four: an upload of 50.
  ASSERT_TRUE(Deliver(Notification("encrypt", "E1", {{"from", types::ServerJID}},
                                   NodeList{Node{"count", {{"value", std::string("5")}}, {}}})));
  // An upload that does not happen cannot be waited for, so the test waits for the log line of the
  // count before it looks for uploads.
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Got prekey count from server") == 1; }));
  EXPECT_TRUE(service_.Uploads().empty());
  ASSERT_TRUE(Deliver(Notification("encrypt", "E2", {{"from", types::ServerJID}},
                                   NodeList{Node{"count", {{"value", std::string("4")}}, {}}})));
  ASSERT_TRUE(testkit::Eventually([&] { return service_.Uploads().size() == 1; }));
  EXPECT_EQ(service_.Uploads()[0].count, 50u);

  // A contact's identity change forgets every identity and session of that number.
  const JID contact = J("15550009@s.whatsapp.net");
  keys::Key32 key{};
  key.fill(3);
  // The stored address is device 2 of the number, while the notification comes from the plain
  // number. The reset therefore has to reach device addresses the notification does not name.
  ASSERT_TRUE(c.Store->Identities->PutIdentity(ctx_, "15550009:2", key).has_value());
  ASSERT_TRUE(c.Store->Sessions->PutSession(ctx_, "15550009:2", Bytes{1, 2, 3}).has_value());
  ASSERT_TRUE(Deliver(Notification("encrypt", "E3", {{"from", contact}}, NodeList{Node{"identity", {}, {}}})));
  ASSERT_TRUE(testkit::Eventually([&] { return Events<events::IdentityChange>().size() == 1; }));
  auto change = Events<events::IdentityChange>()[0];
  EXPECT_EQ(change.JID, contact);
  EXPECT_FALSE(change.Implicit);
  EXPECT_EQ(change.Timestamp.Unix(), 1700000000);
  EXPECT_FALSE(c.Store->Sessions->HasSession(ctx_, "15550009:2").value());
  // The key asked about is not the one stored above. It is accepted only because no identity is
  // left to compare it with, so a true answer shows that the stored one was removed.
  EXPECT_TRUE(c.Store->Identities->IsTrustedIdentity(ctx_, "15550009:2", keys::Key32{}).value());
  // Without an "identity" child it is only logged.
  ASSERT_TRUE(Deliver(Notification("encrypt", "E4", {{"from", contact}}, {})));
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Got unknown encryption notification from server") == 1; }));
}

// Two kinds of fetch failure are told apart. After "bad patch" the handler logs and goes on to the
// next collection; after an error wrapping ErrNotConnected it gives up on the rest, as those
// fetches would fail too.
TEST_F(NotificationsTest, ServerSyncFetchesEachCollectionUntilTheConnectionDrops) {
  struct Fetches {
    std::mutex mu;
    std::vector<std::string> names;  // guarded by mu
  };
  // Shared with the hook by value, so the record lives as long as the hook does, even if the
  // client outlasts this test body.
  auto fetches = std::make_shared<Fetches>();
  Start([&](Client& c) {
    // The hook is replaced inside the configure callback because hooks are read-only once the
    // client connects, and Start runs the callback before ConnectAndLogin.
    Internals(c).notifications().hooks().fetchAppState = [fetches](const base::Context&, const std::string& name,
                                                                  bool full, bool only_if_not_synced) -> base::Status {
      std::lock_guard g(fetches->mu);
      // The suffixes make the flags part of the recorded name. The bare names expected at the end
      // therefore also prove that both flags were false on each fetch.
      fetches->names.push_back(name + (full ? "+full" : "") + (only_if_not_synced ? "+once" : ""));
      if (name == "regular_high") return base::Fail(base::Error::Wrap("failed to fetch", ErrNotConnected));
      if (name == "critical_block") return base::Fail(base::Error::New("bad patch"));
      return base::Ok();
    };
  });
  auto collection = [](const char* name, const char* version) {
    return Node{"collection", {{"name", std::string(name)}, {"version", std::string(version)}}, {}};
  };
  // critical_block fails with "bad patch", "other" is not a collection and is passed over, and
  // regular is still fetched: two names in all.
  ASSERT_TRUE(Deliver(Notification("server_sync", "S1", {{"from", types::ServerJID}},
                                   NodeList{collection("critical_block", "3"), Node{"other", {}, {}},
                                            collection("regular", "9")})));
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(fetches->mu);
    return fetches->names.size() == 2;
  }));
  ASSERT_TRUE(Deliver(Notification("server_sync", "S2", {{"from", types::ServerJID}},
                                   NodeList{collection("regular_high", "4"), collection("regular_low", "5")})));
  // This line is logged when the handler abandons the remaining collections, so once it is there
  // regular_low can no longer be added and the list of names is final.
  ASSERT_TRUE(testkit::Eventually([&] {
    return lines_->Count("not trying to sync other states") == 1;
  }));
  std::lock_guard g(fetches->mu);
  EXPECT_EQ(fetches->names, (std::vector<std::string>{"critical_block", "regular", "regular_high"}));
  EXPECT_EQ(lines_->Count("Failed to sync app state after notification: bad patch"), 1);
  EXPECT_EQ(lines_->Count("Got server sync notification that app state regular has updated to version 9"), 1);
}

}  // namespace
}  // namespace pellix::testing

namespace pellix::testing {
namespace {

// With synchronous acks a group change that an event handler rejects stays unacknowledged; everything else is
// acknowledged once its handler has run.
TEST_F(NotificationsTest, GroupChangesAndRegistrationRefreshes) {
  // Atomic because the hook that raises it runs on the client's side while the test body reads it.
  std::atomic<int> rotations{0};
  auto& c = Start([&](Client& c) {
    // With this set the ack follows the handler, so whatever a handler did is visible as soon as
    // Deliver returns. That is why the checks below need no Eventually.
    c.SynchronousAck = true;
    auto& hooks = Internals(c).notifications().hooks();
    // Stands in for the group feature: a "broken" child gives a parse error, and anything else
    // gives an event for the sending group plus one fixed address pair, LID first.
    hooks.parseGroupNotification = [](const Node& n) -> base::Result<notification::Hooks::GroupChange> {
      if (n.GetOptionalChildByTag({"broken"}).second) return base::Fail(base::Error::New("no such change"));
      events::GroupInfo info;
      info.JID = n.AttrGetter().OptionalJIDOrEmpty("from");
      return notification::Hooks::GroupChange{events::Event::Make(std::move(info)),
                                              {{J("777@lid"), J("555@s.whatsapp.net")}},
                                              {}};
    };
    hooks.rotateADVSecret = [&](const base::Context&) { ++rotations; };
    c.AddEventHandlerWithSuccessStatus([](const events::Event& e) {
      auto* g = e.As<events::GroupInfo>();
      // False rejects an event. Only a GroupInfo for the group ending in 666 gets it; events of
      // other types leave g null and are accepted.
      return !(g && g->JID.User == "120363000000000666");
    });
  });
  const JID rejected = J("120363000000000666@g.us");
  const JID group = J("120363000000000001@g.us");
  // Inject rather than Deliver, since Deliver would wait for an ack that must not come.
  ASSERT_TRUE(service_.Inject(Notification("w:gp2", "G1", {{"from", rejected}}, NodeList{Node{"add", {}, {}}})));
  // A change that cannot be parsed is logged and still acknowledged; only a rejection by an event
  // handler withholds the ack.
  ASSERT_TRUE(Deliver(Notification("w:gp2", "G2", {{"from", group}}, NodeList{Node{"broken", {}, {}}})));
  ASSERT_TRUE(Deliver(Notification("w:gp2", "G3", {{"from", group}}, NodeList{Node{"add", {}, {}}})));
  // C1 carries both known tags yet must rotate the secret once, not twice. C2 carries neither and
  // is only logged.
  ASSERT_TRUE(Deliver(Notification("companion_reg_refresh", "C1", {{"from", types::ServerJID}},
                                   NodeList{Node{"companion_reg_refresh", {}, {}}, Node{"pair-device-rotate-qr", {}, {}}})));
  ASSERT_TRUE(Deliver(Notification("companion_reg_refresh", "C2", {{"from", types::ServerJID}},
                                   NodeList{Node{"other", {}, {}}})));
  EXPECT_EQ(rotations.load(), 1);
  EXPECT_EQ(lines_->Count("Unrecognized companion reg refresh notification"), 1);
  EXPECT_EQ(lines_->Count("Failed to parse group notification: no such change"), 1);
  EXPECT_EQ(c.Store->LIDs->GetLIDForPN(ctx_, J("555@s.whatsapp.net")).value(), J("777@lid"));
  // G1 and G3 make the two events. The rejected G1 still reached the recorder, while G2 failed to
  // parse and produced none.
  EXPECT_EQ(Events<events::GroupInfo>().size(), 2u);
  // G1 was sent before the four notifications acknowledged since, so its ack is looked for here
  // without a further wait.
  for (const auto& n : service_.Session(0)->Received()) {
    EXPECT_FALSE(n.Tag == "ack" && n.AttrGetter().OptionalString("id") == "G1") << "the rejected change was acked";
  }
}

}  // namespace
}  // namespace pellix::testing
