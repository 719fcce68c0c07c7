// Connection outcomes against the scripted service: which disconnects raise Disconnected and reconnect, what
// stream errors and login failures do, and the device record after a logout.
#include "pellix/proto/proto_util.h"
#include "pellix/store/errors.h"
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// Waits until the n-th session (0-based) finished its handshake.
bool SessionUp(testkit::ScriptedService& service, size_t n) {
  // The session is looked up once, outside the polling. A null result returns false immediately,
  // and only an existing session is polled for its handshake.
  auto s = service.Session(n);
  return s && testkit::Eventually([&] { return s->HandshakeDone(); });
}

// A refused second Connect must have no side effects: the first connection stays up, and a session
// count of 1 shows the service saw no second dial.
TEST_F(ClientTest, SecondConnectIsRefusedAndLeavesTheFirst) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  auto again = c.Connect();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrAlreadyConnected));
  EXPECT_EQ(again.error().Text(), "websocket is already connected");
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(service.Sessions(), 1u);
}

// Each block has its own service and client, but the event log is shared, so the Disconnected
// counts are cumulative: 1 after the remote close, 2 after ResetConnection, still 2 after
// Disconnect.
TEST_F(ClientTest, DisconnectDecisions) {
  // The service closes: one Disconnected event and a reconnect.
  {
    testkit::ScriptedService service;
    auto& c = *MakeClient(service);
    ConnectAndLogin(c);
    service.Session(0)->Drop();
    ASSERT_TRUE(SessionUp(service, 1));
    EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.Disconnected") == 1; }));
    EXPECT_TRUE(c.WaitForConnection(kLoginBound));
    // The log lines are shared between blocks as well, so this exact count has to be taken before
    // the next block reconnects.
    EXPECT_EQ(lines_->Count("Automatically reconnecting after 0s"), 1);
    // Disconnecting before the block ends keeps the client from trying to reconnect when the
    // service is destroyed.
    c.Disconnect();
  }
  // ResetConnection: a local close that behaves like a remote one.
  {
    testkit::ScriptedService service;
    auto& c = *MakeClient(service);
    ConnectAndLogin(c);
    c.ResetConnection();
    ASSERT_TRUE(SessionUp(service, 1));
    EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.Disconnected") == 2; }));
    EXPECT_TRUE(c.WaitForConnection(kLoginBound));
    c.Disconnect();
  }
  // Disconnect: no event, no reconnect, the service sees a normal closure; connecting again works.
  {
    testkit::ScriptedService service;
    auto& c = *MakeClient(service);
    ConnectAndLogin(c);
    c.Disconnect();
    EXPECT_FALSE(c.IsConnected());
    EXPECT_TRUE(testkit::Eventually([&] { return service.Session(0)->Ended(); }));
    // A reconnect that must not happen can only be checked by waiting a bounded time for it. The
    // service is still listening, so an unwanted attempt could succeed.
    EXPECT_FALSE(c.WaitForConnection(50ms));
    ASSERT_TRUE(c.Connect().has_value());
    // One session from the login and one from the explicit Connect.
    EXPECT_EQ(service.Sessions(), 2u);
    EXPECT_EQ(events_->Count("events.Disconnected"), 2);  // only the two above
  }
}

// The first attempt follows the loss at once, and each failure adds 50ms to the next delay: 0s,
// 50ms, 100ms. The hook returns true after the first two failures and false after the third, which
// ends the loop with the error counter at 3.
TEST_F(ClientTest, ReconnectDelayGrowsWhileAttemptsFail) {
  // Held by pointer so that the service can be destroyed while the client is still running.
  auto service = std::make_unique<testkit::ScriptedService>();
  auto& c = *MakeClient(*service);
  int hook_calls = 0;
  c.AutoReconnectHook = [&](const base::Error&) { return ++hook_calls < 3; };
  ConnectAndLogin(c);
  // Another program may take the freed port and accept the dial; the handshake then fails on its time limit.
  c.Timing.HandshakeAnswer = 300ms;
  service.reset();  // the service goes away: every attempt fails
  EXPECT_TRUE(testkit::Eventually([&] { return lines_->Count("AutoReconnectHook returned false, not reconnecting") == 1; }));
  EXPECT_EQ(lines_->Count("Automatically reconnecting after 0s"), 1);
  EXPECT_EQ(lines_->Count("Automatically reconnecting after 50ms"), 1);
  EXPECT_EQ(lines_->Count("Automatically reconnecting after 100ms"), 1);
  EXPECT_EQ(c.AutoReconnectErrors.load(), 3);
}

// One row of the table below: the node the service sends after login and what the client must then
// do.
struct OutcomeCase {
  std::string name;
  Node node;
  // An empty name only skips the event check; it does not assert that no event was raised.
  std::string event;       // the event raised, or empty
  bool reconnects;         // whether the close that follows brings the connection back
  // Also decides whether a later Connect must be refused.
  bool deletes_device;
};

// Runs each row against a fresh service, client and event log: send the node, wait until it has
// been handled, check the state, then close the connection and see whether the client comes back.
TEST_F(ClientTest, StreamErrorsAndFailures) {
  // An empty code leaves the attribute out altogether instead of sending it empty, as the
  // "replaced" row needs.
  auto conflict = [](std::string code, std::string type) {
    binary::AttrMap attrs;
    if (!code.empty()) attrs.emplace("code", code);
    return Node{"stream:error", attrs, NodeList{Node{"conflict", {{"type", type}}, {}}}};
  };
  auto failure = [](std::string reason) { return Node{"failure", {{"reason", reason}}, {}}; };
  // Code 401 in a stream error is not enough to log out: with device_removed the device is
  // deleted, with another conflict type the client raises StreamError and reconnects. As a failure
  // reason, 401 does log out.
  std::vector<OutcomeCase> cases = {
      {"replaced", conflict("", "replaced"), "events.StreamReplaced", false, false},
      {"device removed", conflict("401", "device_removed"), "events.LoggedOut", false, true},
      {"401 of another kind", conflict("401", "other"), "events.StreamError", true, false},
      {"503", Node{"stream:error", {{"code", std::string("503")}}, {}}, "", true, false},
      {"logged out", failure("401"), "events.LoggedOut", false, true},
      {"main device gone", failure("403"), "events.LoggedOut", false, true},
      {"client outdated", failure("405"), "events.ClientOutdated", false, false},
      {"bad user agent", failure("409"), "events.ConnectFailure", false, false},
      {"server error", failure("500"), "", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::ScriptedService service;
    auto& c = *MakeClient(service);
    // A new log per row keeps earlier events out of the exact counts. The handler holds its own
    // shared pointer, so a client from an earlier row keeps writing to its own log.
    events_ = std::make_shared<EventLog>();
    c.AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    ConnectAndLogin(c);
    auto session = service.Session(0);
    session->Send(tc.node);
    // Handlers run one at a time in arrival order: once this one's event is in, the outcome's handler has finished.
    session->Send(Node{"ib", {}, NodeList{Node{"offline", {}, {}}}});
    ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.OfflineSyncCompleted") == 1; }));
    if (!tc.event.empty()) {
      EXPECT_TRUE(testkit::Eventually([&] { return events_->Count(tc.event) == 1; }));
    }
    // Read before the close below. A stream error clears the logged-in state, whereas a failure
    // node leaves it set, even in the rows that delete the device.
    EXPECT_EQ(c.IsLoggedIn(), tc.node.Tag != "stream:error");
    EXPECT_EQ(c.Store->Deleted.load(), tc.deletes_device);
    // Whatever was decided shows when the service then closes the connection.
    session->Close(1000);
    if (tc.reconnects) {
      EXPECT_TRUE(SessionUp(service, 1));
      EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.Disconnected") == 1; }));
    } else {
      EXPECT_TRUE(testkit::Eventually([&] {
        return lines_->Count("OnDisconnect() called, but it was expected, so not emitting event") > 0;
      }));
      EXPECT_EQ(events_->Count("events.Disconnected"), 0);
      EXPECT_EQ(service.Sessions(), 1u);
    }
    if (tc.deletes_device) {
      // A deleted device cannot be used again: Connect fails with its own error instead of
      // dialing.
      auto s = c.Connect();
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().Is(store::ErrDeviceDeleted));
    }
    c.Disconnect();
  }
}

// Checks that attributes of the received nodes arrive in the event fields, and that two children
// of one node raise their events in the order they stand in it.
TEST_F(ClientTest, EventFieldsOfOutcomes) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  auto session = service.Session(0);
  session->Send(Node{"ib", {}, NodeList{Node{"offline_preview", {{"count", std::string("9")}, {"message", std::string("4")}}, {}},
                                       Node{"offline", {{"count", std::string("9")}}, {}}}});
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.OfflineSyncCompleted") == 1; }));
  auto names = events_->Names();
  auto preview = std::find(names.begin(), names.end(), "events.OfflineSyncPreview");
  auto done = std::find(names.begin(), names.end(), "events.OfflineSyncCompleted");
  // Also catches a missing preview: find then returns the end iterator, which is not less than the
  // position of the completed event.
  EXPECT_LT(preview, done);
  for (const auto& e : events_->All()) {
    if (auto* p = e.As<events::OfflineSyncPreview>()) {
      EXPECT_EQ(p->Total, 9);
      EXPECT_EQ(p->Messages, 4);
    }
  }
  // Reason 402 selects the temporary ban, whose own code 101 is passed through. The expire value
  // counts seconds, so 3600 becomes one hour.
  session->Send(Node{"failure", {{"reason", std::string("402")}, {"code", std::string("101")}, {"expire", std::string("3600")}}, {}});
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.TemporaryBan") == 1; }));
  for (const auto& e : events_->All()) {
    if (auto* b = e.As<events::TemporaryBan>()) {
      EXPECT_EQ(b->Code.code, 101);
      EXPECT_EQ(b->Expire, std::chrono::hours(1));
    }
  }
}

// Here the client reconnects on the stream error itself; unlike in the table test above, the
// service never closes the session.
TEST_F(ClientTest, Code515ReconnectsWithoutDisconnectedEvent) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  service.Session(0)->Send(Node{"stream:error", {{"code", std::string("515")}}, {}});
  // Session 1 exists only if the client dialed again; the wait after it covers the login on that
  // new connection.
  ASSERT_TRUE(SessionUp(service, 1));
  EXPECT_TRUE(c.WaitForConnection(kLoginBound));
  EXPECT_EQ(events_->Count("events.Disconnected"), 0);
  EXPECT_EQ(lines_->Count("Got 515 code, reconnecting..."), 1);
}

TEST_F(ClientTest, SuccessStoresTheLIDAndServerTime) {
  testkit::ScriptedService service;
  // Must be set before connecting, since it supplies the login answer: a server time one hour
  // ahead and a LID for the account.
  service.SetOnLogin([](testkit::ScriptedSession& s) {
    s.Send(Node{"success", {{"t", std::to_string(std::time(nullptr) + 3600)}, {"lid", types::NewJID("987654", types::HiddenUserServer)}}, {}});
  });
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  // The client counts as logged in before the success handler has saved the LID, logged it and stored its mapping.
  ASSERT_TRUE(testkit::Eventually([&] {
    // The mapping is kept for the account, not the device, so the device part is stripped from the
    // JID before the lookup.
    auto lid = c.Store->LIDs->GetLIDForPN(ctx_, c.Store->GetJID().ToNonAD());
    return lid.has_value() && lid->User == "987654";
  }));
  EXPECT_EQ(c.Store->GetLID().String(), "987654@lid");
  EXPECT_EQ(lines_->Count("Updated LID to 987654@lid"), 1);
  // The two seconds of tolerance cover the whole-second timestamp and the time between the service
  // writing it and the client reading it.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(c.ServerTimeOffset()).count(), 3600, 2);
}

TEST_F(ClientTest, SuccessDuringPairingIsIgnored) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service, /*paired=*/false);
  // ConnectAndLogin would not fit here, because an unpaired client never reaches the logged-in
  // state.
  ASSERT_TRUE(c.Connect().has_value());
  EXPECT_TRUE(testkit::Eventually([&] { return lines_->Count("Received connect success without pairing, ignoring") == 1; }));
  EXPECT_FALSE(c.IsLoggedIn());
  // An unpaired device presents the registration payload.
  EXPECT_EQ(service.Session(0)->ClientPayload(), ToBytes(proto::Encode(c.Store->GetClientPayload()).value()));
}

// Logout has to do three things: tell the service to remove this device, mark the stored device
// deleted and close the connection.
TEST_F(ClientTest, LogoutRemovesTheCompanionAndDeletesTheDevice) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  ASSERT_TRUE(c.Logout(ctx_).has_value());
  EXPECT_TRUE(c.Store->Deleted);
  EXPECT_FALSE(c.IsConnected());
  int removes = 0;
  // The session still lists what it received after the connection has ended. Nodes without the
  // removal child are skipped, so the count proves that exactly one request was sent.
  for (const auto& n : service.Session(0)->Received()) {
    auto [child, found] = n.GetOptionalChildByTag({"remove-companion-device"});
    if (!found) continue;
    ++removes;
    EXPECT_EQ(child.AttrGetter().OptionalString("reason"), "user_initiated");
    // The JID carries device number 3, so the request names this companion only and not the whole
    // account.
    EXPECT_EQ(child.AttrGetter().OptionalJIDOrEmpty("jid").String(), "15550001:3@s.whatsapp.net");
  }
  EXPECT_EQ(removes, 1);
}

}  // namespace
}  // namespace pellix::testing
