// Connection operations whose refusals and options the gateway relies on, against the scripted service: logout
// refused or answered with an error, the passive switch, the login reconnect switched off, and the Messenger access
// token refreshed on the codes that ask for it.
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

int CountSent(testkit::ScriptedService& service, std::string_view xmlns, std::string_view child) {
  int n = 0;
  for (size_t i = 0; i < service.Sessions(); ++i) {
    for (const auto& node : service.Session(i)->Received()) {
      if (node.Tag != "iq" || node.AttrGetter().OptionalString("xmlns") != xmlns) continue;
      n += !node.GetChildrenByTag(child).empty();
    }
  }
  return n;
}

// Handlers run one at a time in arrival order: once the offline marker's event is in, every node sent before it was
// handled.
void HandledUpTo(testkit::ScriptedSession& session, EventLog& events, int marks) {
  session.Send(Node{"ib", {}, NodeList{Node{"offline", {}, {}}}});
  ASSERT_TRUE(testkit::Eventually([&] { return events.Count("events.OfflineSyncCompleted") == marks; }));
}

TEST_F(ClientTest, LogoutRefusedForMessengerAndOnAnErrorAnswer) {
  // A Messenger login has no companion to remove: nothing goes out, nothing changes.
  {
    testkit::ScriptedService service;
    auto& c = *MakeClient(service);
    c.MessengerConfig = pellix::MessengerConfig{.UserAgent = "", .BaseURL = "https://messenger.test",
                                                .WebsocketURL = service.Endpoint().ChatURL};
    ConnectAndLogin(c);
    auto s = c.Logout(ctx_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "can't logout with Messenger credentials");
    EXPECT_FALSE(c.Store->Deleted.load());
    EXPECT_TRUE(c.IsConnected());
    EXPECT_EQ(CountSent(service, "md", "remove-companion-device"), 0);
  }
  // The service refuses the removal: the device record stays and so does the connection.
  {
    testkit::ScriptedService service;
    service.Route({"md", "set", "remove-companion-device"}, [](testkit::ScriptedSession& s, const Node& n) {
      s.Send(testkit::ScriptedService::ErrorAnswer(n, 500, "internal-server-error"));
    });
    auto& c = *MakeClient(service);
    ConnectAndLogin(c);
    auto s = c.Logout(ctx_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "error sending logout request: info query returned status 500: internal-server-error");
    EXPECT_FALSE(c.Store->Deleted.load());
    EXPECT_TRUE(c.IsConnected());
    EXPECT_TRUE(c.Store->GetID().has_value());
    EXPECT_EQ(CountSent(service, "md", "remove-companion-device"), 1);
  }
}

TEST_F(ClientTest, SetPassiveSendsItsChildAndReturnsTheAnswer) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  // The login itself switched the connection to active.
  ASSERT_TRUE(testkit::Eventually([&] { return CountSent(service, "passive", "active") == 1; }));
  ASSERT_TRUE(c.SetPassive(ctx_, true).has_value());
  EXPECT_EQ(CountSent(service, "passive", "passive"), 1);
  service.Route({"passive", "set", "active"}, [](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::ErrorAnswer(n, 406, "not-acceptable"));
  });
  auto refused = c.SetPassive(ctx_, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "info query returned status 406: not-acceptable");
  EXPECT_EQ(CountSent(service, "passive", "active"), 2);
  for (const auto& node : service.Session(0)->Received()) {
    if (node.AttrGetter().OptionalString("xmlns") != "passive") continue;
    EXPECT_EQ(node.AttrGetter().OptionalString("type"), "set");
    EXPECT_EQ(node.AttrGetter().OptionalJIDOrEmpty("to"), types::ServerJID);
    ASSERT_EQ(node.GetChildren().size(), 1u);
    EXPECT_TRUE(node.GetChildren()[0].Attrs.empty());
  }
}

// With the login reconnect switched off, code 515 only tells the embedding program; a later close still reconnects.
TEST_F(ClientTest, Code515WithLoginReconnectDisabled) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  c.DisableLoginAutoReconnect = true;
  ConnectAndLogin(c);
  auto session = service.Session(0);
  session->Send(Node{"stream:error", {{"code", std::string("515")}}, {}});
  HandledUpTo(*session, *events_, 1);
  // Connection events go out on their own queue, not in node order.
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.ManualLoginReconnect") == 1; }));
  EXPECT_EQ(lines_->Count("Got 515 code, but login autoreconnect is disabled, not reconnecting"), 1);
  EXPECT_EQ(lines_->Count("Got 515 code, reconnecting..."), 0);
  EXPECT_EQ(service.Sessions(), 1u);
  EXPECT_FALSE(c.IsLoggedIn());
  session->Close(1000);
  ASSERT_NE(service.Session(1), nullptr);
  EXPECT_TRUE(c.WaitForConnection(kLoginBound));
  EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.Disconnected") == 1; }));
}

TEST_F(ClientTest, AccessTokenRefreshOnItsCodes) {
  struct Case {
    std::string name;
    Node node;
    bool refresh_fails;
  } cases[] = {
      {"stream error 414, refreshed", Node{"stream:error", {{"code", std::string("414")}}, {}}, false},
      {"stream error 413, refresh fails", Node{"stream:error", {{"code", std::string("413")}}, {}}, true},
      {"failure 413, refreshed", Node{"failure", {{"reason", std::string("413")}}, {}}, false},
      {"failure 414, refresh fails", Node{"failure", {{"reason", std::string("414")}}, {}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::ScriptedService service;
    auto& c = *MakeClient(service);
    events_ = std::make_shared<EventLog>();
    c.AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    c.RefreshCAT = [refreshes, fails = tc.refresh_fails](const base::Context&) -> base::Status {
      ++*refreshes;
      if (fails) return base::Fail(base::Error::New("token endpoint down"));
      return base::Ok();
    };
    ConnectAndLogin(c);
    auto session = service.Session(0);
    session->Send(tc.node);
    HandledUpTo(*session, *events_, 1);
    EXPECT_EQ(refreshes->load(), 1);
    EXPECT_EQ(events_->Count("events.StreamError") + events_->Count("events.ConnectFailure"), 0);
    if (tc.refresh_fails) {
      ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.CATRefreshError") == 1; }));
      for (const auto& e : events_->All()) {
        const auto* err = e.As<events::CATRefreshError>();
        if (err != nullptr) {
          EXPECT_EQ(err->Error ? err->Error->Text() : "", "token endpoint down");
        }
      }
      EXPECT_EQ(lines_->Count("Failed to refresh CAT: token endpoint down"), 1);
    }
    // A refreshed token lets the close reconnect; a failed refresh forbids it.
    session->Close(1000);
    if (tc.refresh_fails) {
      EXPECT_TRUE(testkit::Eventually(
          [&] { return lines_->Count("OnDisconnect() called, but it was expected, so not emitting event") > 0; }));
      EXPECT_EQ(service.Sessions(), 1u);
    } else {
      ASSERT_NE(service.Session(1), nullptr);
      EXPECT_TRUE(c.WaitForConnection(kLoginBound));
      EXPECT_EQ(events_->Count("events.CATRefreshError"), 0);
    }
    c.Disconnect();
    lines_ = std::make_shared<LineLog>();
  }
}

}  // namespace
}  // namespace pellix::testing
