// Keep-alive pings and the handler queue, against the scripted service with shrunk timings.
#include "pellix/tests/client_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

void FastPings(Client& c) {
  c.Timing.KeepAliveIntervalMin = 10ms;
  c.Timing.KeepAliveIntervalMax = 20ms;
  // Long enough that an answered ping never misses it on a busy machine or under a sanitizer.
  c.Timing.KeepAliveResponseDeadline = 500ms;
  c.Timing.KeepAliveMaxFailTime = 60s;
}

TEST_F(ClientTest, KeepAliveTimeoutAndRecovery) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  FastPings(c);
  ConnectAndLogin(c);
  // Answered pings raise nothing.
  ASSERT_TRUE(testkit::Eventually([&] {
    int pings = 0;
    for (const auto& n : service.Session(0)->Received()) pings += n.AttrGetter().OptionalString("xmlns") == "w:p";
    return pings >= 3;
  }));
  EXPECT_EQ(events_->Count("events.KeepAliveTimeout") + events_->Count("events.KeepAliveRestored"), 0);
  service.SetAnswerPings(false);
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.KeepAliveTimeout") >= 2; }));
  EXPECT_GE(lines_->Count("Keepalive timed out"), 2);
  service.SetAnswerPings(true);
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.KeepAliveRestored") == 1; }));
  int64_t first_count = 0;
  for (const auto& e : events_->All())
    if (auto* t = e.As<events::KeepAliveTimeout>(); t && first_count == 0) first_count = t->ErrorCount;
  EXPECT_EQ(first_count, 1);
  EXPECT_EQ(service.Sessions(), 1u);
}

TEST_F(ClientTest, KeepAliveForcesAReconnectAfterTheMaximumFailTime) {
  testkit::ScriptedService service;
  service.SetAnswerPings(false);
  auto& c = *MakeClient(service);
  FastPings(c);
  c.Timing.KeepAliveMaxFailTime = 150ms;
  // The forced reconnect may come before the first login is seen, so only the dial is awaited here.
  ASSERT_TRUE(c.Connect().has_value());
  ASSERT_TRUE(testkit::Eventually([&] { return service.Sessions() >= 2 && service.Session(1)->HandshakeDone(); }));
  EXPECT_GE(lines_->Count("Forcing reconnect due to keepalive failure"), 1);
  EXPECT_TRUE(c.WaitForConnection(kLoginBound));
  EXPECT_EQ(events_->Count("events.Disconnected"), 0);
}

TEST_F(ClientTest, HandlerQueueOverflowKeepsOrder) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<int64_t> seen;
  c.AddEventHandler([&](const events::Event& e) {
    auto* done = e.As<events::OfflineSyncCompleted>();
    if (!done) return;
    if (done->Count == 0) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
    std::lock_guard g(mu);
    seen.push_back(done->Count);
  });
  // The first node blocks its handler; the queue holds 2048 behind it and the rest overflow.
  constexpr int kNodes = 2100;
  auto session = service.Session(0);
  for (int i = 0; i < kNodes; ++i) {
    session->Send(Node{"ib", {}, NodeList{Node{"offline", {{"count", std::to_string(i)}}, {}}}});
  }
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Handler queue is full") >= 1; }));
  release = true;
  ASSERT_TRUE(testkit::EventuallyWithin(20s, [&] {
    std::lock_guard g(mu);
    return seen.size() == kNodes;
  }));
  std::lock_guard g(mu);
  for (int i = 0; i < kNodes; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(ClientTest, SlowHandlerWarningsAndBackgroundContinuation) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  // Ticks long enough that the quick handler of the second node never meets one, even on a loaded machine.
  c.Timing.SlowHandler = 250ms;
  c.Timing.HandlerTick = 250ms;
  c.Timing.HandlerTicks = 3;
  ConnectAndLogin(c);
  std::atomic<bool> release{false};
  std::atomic<int> handled{0};
  c.AddEventHandler([&](const events::Event& e) {
    auto* done = e.As<events::OfflineSyncCompleted>();
    if (!done) return;
    if (done->Count == 1) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
    ++handled;
  });
  auto session = service.Session(0);
  session->Send(Node{"ib", {}, NodeList{Node{"offline", {{"count", std::string("1")}}, {}}}});
  session->Send(Node{"ib", {}, NodeList{Node{"offline", {{"count", std::string("2")}}, {}}}});
  // The slow handler is given up on after three ticks, and the next node is handled meanwhile.
  ASSERT_TRUE(testkit::Eventually([&] { return handled == 1; }));
  EXPECT_EQ(lines_->Count("Node handling is taking long for <ib>"), 3);
  EXPECT_EQ(lines_->Count("Continuing handling of <ib>"), 1);
  release = true;
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Node handling took ") == 1; }));
}

TEST_F(ClientTest, UndecodableFramesAndUnhandledNodes) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  auto session = service.Session(0);
  session->SendPayload(Bytes{0x02, 0x78, 0x9c, 0xff, 0xff});  // compressed flag, broken zlib
  session->SendCorrupt();                                     // wrong tag: dropped, counter moves on
  session->Send(Node{"ack", {{"id", std::string("nobody-waits")}}, {}});
  session->Send(Node{"mystery", {}, {}});
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("Didn't handle WhatsApp node mystery") == 1; }));
  EXPECT_EQ(lines_->Count("Failed to decompress frame"), 1);
  EXPECT_EQ(lines_->Count("Errored frame hex: 02789cffff"), 1);
  EXPECT_EQ(lines_->Count("Failed to decrypt frame"), 1);
  EXPECT_EQ(lines_->Count("nobody-waits"), 1);  // only the receive log line, no handler line
  EXPECT_TRUE(c.IsConnected());
}

TEST_F(ClientTest, DebugLogsKeepSecretsOut) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  Bytes secret = ToBytes("very-secret-token-bytes");
  service.Session(0)->Send(Node{"message", {}, NodeList{Node{"tctoken", {}, secret}, Node{"cstoken", {}, secret},
                                                        Node{"link_code_pairing_nonce", {}, secret}}});
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("<tctoken>") == 1; }));
  for (const auto& l : lines_->Lines()) {
    EXPECT_EQ(l.message.find(Hex(secret)), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find("very-secret"), std::string::npos) << l.message;
  }
  EXPECT_EQ(lines_->Count("<redacted>"), 1);
}

TEST_F(ClientTest, ExitDrainHandlesAQueuedStreamError) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  std::atomic<bool> release{false};
  c.AddEventHandler([&](const events::Event& e) {
    if (e.Is<events::OfflineSyncCompleted>()) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
  });
  auto session = service.Session(0);
  session->Send(Node{"ib", {}, NodeList{Node{"offline", {}, {}}}});
  session->Send(Node{"stream:error", {}, NodeList{Node{"conflict", {{"type", std::string("replaced")}}, {}}}});
  session->Send(Node{"ib", {}, NodeList{Node{"offline_preview", {}, {}}}});
  // Give the frames time to be queued behind the blocked handler, then end the connection.
  ASSERT_TRUE(testkit::Eventually([&] { return lines_->Count("<stream:error>") >= 1; }));
  c.Timing.HandlerQueueWait = 100ms;
  c.Disconnect();
  release = true;
  ASSERT_TRUE(testkit::Eventually([&] { return events_->Count("events.StreamReplaced") == 1; }));
  EXPECT_EQ(lines_->Count("Handling stream:error node in handler queue loop after context cancellation"), 1);
  EXPECT_EQ(events_->Count("events.OfflineSyncPreview"), 0);
}

}  // namespace
}  // namespace pellix::testing
