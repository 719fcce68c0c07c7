// Info queries against the scripted service: ids, answers, errors, time-outs and the one resend after a reconnect.
#include <future>
#include <regex>

#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

std::string Xmlns(const Node& n) { return n.AttrGetter().OptionalString("xmlns"); }
std::string ID(const Node& n) { return n.AttrGetter().OptionalString("id"); }

infoQuery Query(std::string xmlns) {
  return infoQuery{.Namespace = std::move(xmlns), .Type = "get", .To = types::ServerJID,
                   .Content = NodeList{Node{"ping", {}, {}}}};
}

TEST_F(ClientTest, AnswersErrorsAndTimeouts) {
  testkit::ScriptedService service;
  service.SetOnNode([](testkit::ScriptedSession& s, const Node& n) {
    auto x = Xmlns(n);
    if (x == "ok") return s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"pong", {}, {}}})), true;
    if (x == "missing") return s.Send(testkit::ScriptedService::ErrorAnswer(n, 404, "item-not-found")), true;
    if (x == "odd") return s.Send(Node{"iq", {{"id", ID(n)}, {"type", std::string("strange")}}, {}}), true;
    return x == "silent";
  });
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  // The queries after the login (pre-key count, passive) draw ids from the same counter; Connected follows them.
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.Connected") == 1; }));

  auto ok = Internals(c).sendIQ(ctx_, Query("ok"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->GetChildren().at(0).Tag, "pong");
  auto ok2 = Internals(c).sendIQ(ctx_, Query("ok"));
  ASSERT_TRUE(ok2.has_value());
  // Ids: the client's prefix, then a counter that goes up by one.
  auto sent = service.Session(0)->Received();
  std::vector<std::string> ids;
  for (const auto& n : sent)
    if (Xmlns(n) == "ok") ids.push_back(ID(n));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(std::regex_match(c.UniqueID(), std::regex(R"(\d{1,3}\.\d{1,3}-)"))) << c.UniqueID();
  ASSERT_EQ(ids[0].rfind(c.UniqueID(), 0), 0u);
  EXPECT_EQ(std::stoull(ids[1].substr(c.UniqueID().size())), std::stoull(ids[0].substr(c.UniqueID().size())) + 1);
  // Answers never reach a node handler.
  EXPECT_EQ(lines_->Count("Didn't handle WhatsApp node"), 0);

  auto missing = Internals(c).sendIQ(ctx_, Query("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "info query returned status 404: item-not-found");
  EXPECT_TRUE(IsIQError(missing.error(), ErrIQNotFound));
  EXPECT_FALSE(IsIQError(missing.error(), IQError{.Code = 404, .Text = "other"}));

  auto odd = Internals(c).sendIQ(ctx_, Query("odd"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text().rfind("info query returned unexpected response: <iq", 0), 0u) << odd.error().Text();

  auto q = Query("silent");
  q.Timeout = 100ms;
  auto silent = Internals(c).sendIQ(ctx_, q);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().Is(ErrIQTimedOut));
}

// Only an iq or ack whose text id has a waiter is taken: it reaches the waiter whole, and every other node is left
// as it was for the node handlers.
TEST_F(ClientTest, AnswersReachTheirWaiterWholeAndOthersStayForHandlers) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  auto waiter = Internals(c).waitResponse("w1");
  const NodeList users{Node{"user", {{"jid", types::NewJID("1555", types::DefaultUserServer)}}, {}},
                       Node{"user", {{"jid", types::NewJID("1556", types::DefaultUserServer)}}, {}}};
  struct Case {
    const char* name;
    Node node;
  };
  const std::vector<Case> untouched{
      {"other id", Node{"iq", {{"id", std::string("w2")}, {"type", std::string("result")}}, users}},
      {"not an answer", Node{"message", {{"id", std::string("w1")}}, users}},
      {"no id", Node{"iq", {{"type", std::string("result")}}, users}},
      {"id not text", Node{"iq", {{"id", types::NewJID("w1", types::DefaultUserServer)}}, users}},
  };
  for (const auto& tc : untouched) {
    Node node = tc.node;
    EXPECT_FALSE(Internals(c).receiveResponse(ctx_, node)) << tc.name;
    EXPECT_EQ(node.String(), tc.node.String()) << tc.name;
    EXPECT_FALSE(waiter.TryRecv().has_value()) << tc.name;
  }
  const Node answer{"ack", {{"id", std::string("w1")}, {"class", std::string("iq")}}, users};
  Node node = answer;
  ASSERT_TRUE(Internals(c).receiveResponse(ctx_, node));
  auto got = waiter.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->String(), answer.String());
  // The waiter is gone once answered: the same id again is not taken.
  Node again = answer;
  EXPECT_FALSE(Internals(c).receiveResponse(ctx_, again));
  EXPECT_EQ(again.String(), answer.String());
}

TEST_F(ClientTest, ResendsOnceAfterTheReconnect) {
  testkit::ScriptedService service;
  // The first session drops the connection on every "flaky" query; later ones answer.
  service.SetOnNode([&service](testkit::ScriptedSession& s, const Node& n) {
    if (Xmlns(n) != "flaky") return false;
    if (&s == service.Session(0).get()) {
      s.Drop();
    } else {
      s.Send(testkit::ScriptedService::Result(n));
    }
    return true;
  });
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  auto r = Internals(c).sendIQ(ctx_, Query("flaky"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto first = service.Session(0)->Received();
  auto second = service.Session(1)->Received();
  auto id_of = [](const std::vector<Node>& nodes) {
    for (const auto& n : nodes)
      if (Xmlns(n) == "flaky") return ID(n);
    return std::string();
  };
  EXPECT_FALSE(id_of(first).empty());
  EXPECT_EQ(id_of(first), id_of(second));
  EXPECT_EQ(events_->Count("events.Disconnected"), 1);
}

TEST_F(ClientTest, InterruptedQueriesThatAreNotResent) {
  testkit::ScriptedService service;
  service.SetOnNode([](testkit::ScriptedSession& s, const Node& n) {
    auto x = Xmlns(n);
    if (x == "drop") return s.Drop(), true;
    if (x == "auth") {
      s.Send(Node{"stream:error", {{"code", std::string("401")}}, {}});
      return true;
    }
    return false;
  });
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);

  // No resend asked for.
  auto q = Query("drop");
  q.NoRetry = true;
  auto r = Internals(c).sendIQ(ctx_, q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(IsDisconnected(r.error(), ErrIQDisconnected));
  ASSERT_TRUE(c.WaitForConnection(kLoginBound));

  // An auth error is never followed by a resend.
  auto auth = Internals(c).sendIQ(ctx_, Query("auth"));
  ASSERT_FALSE(auth.has_value());
  EXPECT_TRUE(IsDisconnected(auth.error(), ErrIQDisconnected));
  // A request of the post-login work may be waiting too and log the same line; what matters is that the query
  // itself went out once.
  EXPECT_GE(lines_->Count("not retrying as it looks like an auth error"), 1);
  EXPECT_TRUE(testkit::Eventually([&] { return events_->Count("events.StreamError") == 1; }));
  size_t sent = 0;
  for (size_t i = 0; i < service.Sessions(); ++i) {
    for (const auto& n : service.Session(i)->Received()) sent += Xmlns(n) == "auth";
  }
  EXPECT_EQ(sent, 1u);
  EXPECT_FALSE(c.IsLoggedIn());
}

TEST_F(ClientTest, SecondInterruptionEndsWithTheRetryAction) {
  testkit::ScriptedService service;
  service.SetOnNode([](testkit::ScriptedSession& s, const Node& n) {
    if (Xmlns(n) != "drop") return false;
    s.Drop();
    return true;
  });
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  // The reconnects after the drops may meet a connection that breaks mid-handshake, which only the time limit ends.
  c.Timing.HandshakeAnswer = std::chrono::milliseconds(300);
  auto r = Internals(c).sendIQ(ctx_, Query("drop"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "websocket disconnected before info query (retry) returned response");
  EXPECT_FALSE(IsDisconnected(r.error(), ErrIQDisconnected));
  EXPECT_GE(service.Sessions(), 2u);
}

// A client let go of without Disconnect answers the queries still waiting as a disconnect does, so a task blocked in
// one ends now rather than at its time-out, and the release that waits for that task returns.
TEST_F(ClientTest, ClientLetGoOfAnswersItsWaitingQueries) {
  testkit::ScriptedService service;
  service.SetOnNode([](testkit::ScriptedSession&, const Node& n) { return Xmlns(n) == "silent"; });
  auto c = MakeClient(service);
  client_.reset();
  ConnectAndLogin(*c);
  std::promise<base::Result<Node>> answered;
  auto result = answered.get_future();
  auto q = Query("silent");
  q.Timeout = 30s;
  ASSERT_TRUE(Internals(*c).core().runTask(
      [&answered, q, ctx = ctx_](Core& core) { answered.set_value(core.sendIQ(ctx, q)); }));
  ASSERT_TRUE(testkit::Eventually([&] {
    for (const auto& n : service.Session(0)->Received())
      if (Xmlns(n) == "silent") return true;
    return false;
  }));
  c.reset();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(IsDisconnected(r.error(), ErrIQDisconnected));
}

}  // namespace
}  // namespace pellix::testing
