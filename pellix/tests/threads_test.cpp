// How the client carries its work: a burst of nodes on a bounded number of threads and in order, connection events
// in order across reconnects, a client let go of from inside its own handlers or while it reconnects, and the
// event-handler and node-handler registries.
#include <thread>

#include "base/manual_reset_event.h"
#include "base/timer.h"
#include "pellix/tests/client_fixture.h"
#include "testkit/thread_count.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

Node Offline(int count) { return Node{"ib", {}, NodeList{Node{"offline", {{"count", std::to_string(count)}}, {}}}}; }

// Threads of the process before a client exists; the shared timer thread is started first so it counts as baseline.
int BaselineThreads() {
  base::Timer prime(std::chrono::milliseconds(1));
  return testkit::ProcessThreads();
}

// Records the highest thread count of the process until stopped.
class ThreadSampler {
 public:
  ThreadSampler()
      : thread_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            int n = testkit::ProcessThreads();
            int p = peak_.load();
            while (n > p && !peak_.compare_exchange_weak(p, n)) {
            }
            std::this_thread::yield();
          }
        }) {}
  // The peak, not counting the sampler itself.
  int Peak() {
    thread_.request_stop();
    thread_.join();
    return peak_.load() - 1;
  }

 private:
  std::atomic<int> peak_{0};
  std::jthread thread_;
};

TEST_F(ClientTest, TenThousandNodesBehindASlowHandlerArriveInOrderOnBoundedThreads) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  ConnectAndLogin(c);
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<int64_t> seen;  // guarded by mu
  c.AddEventHandler([&](const events::Event& e) {
    auto* done = e.As<events::OfflineSyncCompleted>();
    if (!done) return;
    if (done->Count == 0) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard g(mu);
    seen.push_back(done->Count);
  });
  const int connected = testkit::ProcessThreads();
  ThreadSampler sampler;
  constexpr int kNodes = 10'000;
  auto session = service.Session(0);
  for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(session->Send(Offline(i)));
  ASSERT_TRUE(testkit::EventuallyWithin(60s, [&] { return lines_->Count("Handler queue is full") >= 1; }));
  release = true;
  ASSERT_TRUE(testkit::EventuallyWithin(120s, [&] {
    std::lock_guard g(mu);
    return seen.size() == kNodes;
  }));
  // Beside the threads of the connected client and the service, at most the executor's few threads and the
  // service's own writer come and go.
  EXPECT_LE(sampler.Peak(), connected + 6);
  std::lock_guard g(mu);
  for (int i = 0; i < kNodes; ++i) ASSERT_EQ(seen[i], i) << "at " << i;
}

TEST_F(ClientTest, ConnectionEventsKeepTheirOrderUnderAReconnectLoop) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  // A listener that is slow with Disconnected, ahead of the one that records: the reconnect and the next login
  // happen meanwhile, and Connected must still come after it.
  c.RemoveEventHandlers();
  c.AddEventHandler([](const events::Event& e) {
    if (e.Is<events::Disconnected>()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  c.AddEventHandler([ev = events_](const events::Event& e) { ev->Add(e); });
  ConnectAndLogin(c);
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return events_->Count("events.Connected") == i + 1; }));
    service.Session(i)->Close(1000);
  }
  ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return events_->Count("events.Connected") == kRounds + 1; }));
  std::vector<std::string> order;
  for (const auto& name : events_->Names()) {
    if (name == "events.Connected" || name == "events.Disconnected") order.push_back(name);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kRounds; ++i) {
    want.push_back("events.Connected");
    want.push_back("events.Disconnected");
  }
  want.push_back("events.Connected");
  EXPECT_EQ(order, want);
}

// The client lives only in a box that one of its own event handlers empties.
struct Box {
  std::mutex mu;
  std::shared_ptr<Client> client;  // guarded by mu
  std::atomic<bool> armed{false};
};

struct ReleaseCase {
  std::string name;
  std::string event;  // the event whose handler lets go of the client
  // Makes the client raise that event, given the service (the client is logged in on session 0).
  std::function<void(testkit::ScriptedService&)> trigger;
};

TEST_F(ClientTest, ClientReleasedInsideItsOwnEventHandlerLeavesNoThread) {
  std::vector<ReleaseCase> cases = {
      // Dispatched from the connection-event queue after a reconnect.
      {"connection event", "events.Connected", [](testkit::ScriptedService& s) { s.Session(0)->Close(1000); }},
      // Dispatched inline by a node handler on the handler worker.
      {"node event", "events.OfflineSyncCompleted", [](testkit::ScriptedService& s) { s.Session(0)->Send(Offline(7)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int baseline = BaselineThreads();
    std::weak_ptr<Client> weak;
    {
      testkit::ScriptedService service;
      auto box = std::make_shared<Box>();
      {
        auto c = MakeClient(service);
        client_.reset();
        weak = c;
        c->AddEventHandler([box, event = tc.event](const events::Event& e) {
          if (!box->armed || e.TypeName() != event) return;
          std::lock_guard g(box->mu);
          box->client.reset();
        });
        box->client = c;
        ConnectAndLogin(*c);
      }
      box->armed = true;
      tc.trigger(service);
      ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return weak.expired(); }));
      EXPECT_EQ(lines_->Count("task panicked"), 0);
    }
    EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= baseline; }))
        << testkit::ProcessThreads() << " threads, " << baseline << " before";
  }
}

// A client let go of inside its own event handler is ended by the process's endings, and their stop (Wait) returns
// only once that client has ended: also when the stop begins while the handler that let go of it still runs.
TEST_F(ClientTest, TheEndingsStopReturnsOnlyOnceAClientLetGoOfInItsOwnHandlerHasEnded) {
  testkit::ScriptedService service;
  auto box = std::make_shared<Box>();
  auto let_go = std::make_shared<base::ManualResetEvent>();
  auto finish = std::make_shared<base::ManualResetEvent>();
  std::weak_ptr<Client> weak;
  {
    auto c = MakeClient(service);
    client_.reset();
    weak = c->weak_from_this();  // the client itself, not its owner's handle
    c->AddEventHandler([box, let_go, finish](const events::Event& e) {
      if (!box->armed || e.TypeName() != "events.OfflineSyncCompleted") return;
      {
        std::lock_guard g(box->mu);
        box->client.reset();
      }
      let_go->Set();
      auto [bounded, cancel] = base::Context::Background().WithTimeout(20s);
      (void)finish->Wait().Recv(bounded);
    });
    box->client = c;
    ConnectAndLogin(*c);
  }
  box->armed = true;
  ASSERT_TRUE(service.Session(0)->Send(Offline(7)));
  auto [bounded, cancel] = ctx_.WithTimeout(kLoginBound);
  ASSERT_TRUE(let_go->Wait().Recv(bounded).has_value());
  std::atomic<bool> stopped{false};
  std::jthread stop([&] {
    endings_.Wait();
    stopped = true;
  });
  EXPECT_FALSE(weak.expired());  // its handler still runs
  finish->Set();
  stop.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(weak.expired()) << "the endings' stop returned before the client had ended";
  EXPECT_EQ(lines_->Count("task panicked"), 0);
}

// The same when the endings are stopped (their context ended) rather than waited for: the client's ending goes on
// and the stop joins it.
TEST_F(ClientTest, TheEndingsStoppedWhileAClientEndsOnThemJoinIt) {
  testkit::ScriptedService service;
  auto box = std::make_shared<Box>();
  auto let_go = std::make_shared<base::ManualResetEvent>();
  auto finish = std::make_shared<base::ManualResetEvent>();
  std::weak_ptr<Client> weak;
  {
    auto c = MakeClient(service);
    client_.reset();
    weak = c->weak_from_this();  // the client itself, not its owner's handle
    c->AddEventHandler([box, let_go, finish](const events::Event& e) {
      if (!box->armed || e.TypeName() != "events.OfflineSyncCompleted") return;
      {
        std::lock_guard g(box->mu);
        box->client.reset();
      }
      let_go->Set();
      auto [bounded, cancel] = base::Context::Background().WithTimeout(20s);
      (void)finish->Wait().Recv(bounded);
    });
    box->client = c;
    ConnectAndLogin(*c);
  }
  box->armed = true;
  ASSERT_TRUE(service.Session(0)->Send(Offline(7)));
  auto [bounded, cancel] = ctx_.WithTimeout(kLoginBound);
  ASSERT_TRUE(let_go->Wait().Recv(bounded).has_value());
  std::atomic<bool> stopped{false};
  std::jthread stop([&] {
    endings_.Stop();
    stopped = true;
  });
  EXPECT_FALSE(weak.expired());  // its handler still runs
  finish->Set();
  stop.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(weak.expired()) << "the endings' stop returned before the client had ended";
  EXPECT_EQ(lines_->Count("task panicked"), 0);
}

TEST_F(ClientTest, ClientReleasedDuringItsReconnectLoopLeavesNoThread) {
  const int baseline = BaselineThreads();
  std::weak_ptr<Client> weak;
  {
    testkit::ScriptedService service;
    // No connection logs in, so the reconnect delay grows; the service closes each one once the client is up.
    service.SetOnLogin([](testkit::ScriptedSession&) {});
    {
      auto c = MakeClient(service);
      client_.reset();
      weak = c;
      ASSERT_TRUE(c->Connect().has_value());
      for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return service.Sessions() == i + 1 && c->IsConnected(); }));
        service.Session(i)->Close(1000);
      }
      ASSERT_TRUE(testkit::Eventually([&] { return !c->IsConnected(); }));
    }
    // The test's reference was the last one held outside a running connect.
    ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return weak.expired(); }));
  }
  EXPECT_GE(lines_->Count("Automatically reconnecting after"), 1);
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= baseline; }))
      << testkit::ProcessThreads() << " threads, " << baseline << " before";
}

TEST_F(ClientTest, ClientReleasedDuringAHandshakeLeavesNoThread) {
  const int baseline = BaselineThreads();
  std::weak_ptr<Client> weak;
  {
    testkit::ScriptedService service;
    {
      auto c = MakeClient(service);
      c->Timing.HandshakeAnswer = 1s;
      client_.reset();
      weak = c;
      ConnectAndLogin(*c);
      // The next connection hangs in its handshake.
      testkit::HandshakeTweaks silent;
      silent.silent = true;
      service.SetHandshakeTweaks(std::move(silent));
      service.Session(0)->Close(1000);
      ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return service.Sessions() >= 2; }));
    }
    // The reconnect holds the client until its handshake gives up; then nothing does.
    ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return weak.expired(); }));
  }
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= baseline; }))
      << testkit::ProcessThreads() << " threads, " << baseline << " before";
}

// The lines with which a reconnect loop ends once a disconnect was asked for.
int ReconnectLoopEnds(const LineLog& lines) {
  return lines.Count("Cancelling automatic reconnect due to expected disconnect") +
         lines.Count("Autoreconnect failed, but disconnect was expected, not reconnecting");
}

// Where Disconnect is called from while a reconnect loop is busy with a handshake that gets no answer.
enum class DisconnectFrom {
  kOwnerDuringTheHandshake,
  kOwnerWhileTheLoopIsInItsHook,
  kConnectionEventHandler,  // the Disconnected event's handler, on the connection-event queue
  kTheLoopsOwnHook,         // the loop's own thread: it must not wait for itself
};

struct DisconnectCase {
  std::string name;
  DisconnectFrom from;
};

TEST_F(ClientTest, DisconnectReturnsOnlyOnceNoReconnectLoopHoldsTheClient) {
  const std::vector<DisconnectCase> cases = {
      {"owner, during the handshake", DisconnectFrom::kOwnerDuringTheHandshake},
      {"owner, while the loop is in its hook", DisconnectFrom::kOwnerWhileTheLoopIsInItsHook},
      {"connection-event handler", DisconnectFrom::kConnectionEventHandler},
      {"the loop's own hook", DisconnectFrom::kTheLoopsOwnHook},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int baseline = BaselineThreads();
    const int ends_before = ReconnectLoopEnds(*lines_);
    std::weak_ptr<Client> weak;
    {
      testkit::ScriptedService service;
      auto c = MakeClient(service);
      client_.reset();
      weak = c;
      c->Timing.HandshakeAnswer = 1s;
      Client* raw = c.get();
      std::atomic<bool> armed{false};
      std::atomic<bool> in_hook{false};
      std::atomic<bool> asked{false};
      std::atomic<int> ends_at_return{-1};  // loop ends logged when Disconnect returned
      auto disconnect = [&] {
        raw->Disconnect();
        ends_at_return = ReconnectLoopEnds(*lines_) - ends_before;
      };
      switch (tc.from) {
        case DisconnectFrom::kOwnerWhileTheLoopIsInItsHook:
          c->AutoReconnectHook = [&](const base::Error&) {
            in_hook = true;
            return testkit::EventuallyWithin(kLoginBound, [&] { return asked.load(); });
          };
          break;
        case DisconnectFrom::kConnectionEventHandler:
          c->AddEventHandler([&](const events::Event& e) {
            if (!armed || !e.Is<events::Disconnected>()) return;
            EXPECT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return service.Sessions() >= 2; }));
            disconnect();
          });
          break;
        case DisconnectFrom::kTheLoopsOwnHook:
          c->AutoReconnectHook = [&](const base::Error&) {
            disconnect();
            return true;
          };
          break;
        case DisconnectFrom::kOwnerDuringTheHandshake:
          break;
      }
      ConnectAndLogin(*c);
      // The reconnect after this drop hangs in its handshake.
      testkit::HandshakeTweaks silent;
      silent.silent = true;
      service.SetHandshakeTweaks(std::move(silent));
      armed = true;
      service.Session(0)->Close(1000);
      switch (tc.from) {
        case DisconnectFrom::kOwnerDuringTheHandshake:
          ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return service.Sessions() >= 2; }));
          disconnect();
          break;
        case DisconnectFrom::kOwnerWhileTheLoopIsInItsHook:
          ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return in_hook.load(); }));
          asked = true;
          disconnect();
          break;
        case DisconnectFrom::kConnectionEventHandler:
        case DisconnectFrom::kTheLoopsOwnHook:
          ASSERT_TRUE(testkit::EventuallyWithin(kLoginBound, [&] { return ends_at_return.load() >= 0; }));
          break;
      }
      if (tc.from == DisconnectFrom::kTheLoopsOwnHook) {
        // The loop goes on after its hook returns, and ends at its next wait.
        EXPECT_EQ(ends_at_return.load(), 0);
        ASSERT_TRUE(testkit::Eventually([&] { return ReconnectLoopEnds(*lines_) - ends_before == 1; }));
      } else {
        EXPECT_EQ(ends_at_return.load(), 1);
      }
      EXPECT_FALSE(c->IsConnected());
      // Nothing else holds the client: letting go of it ends it here and now.
      c.reset();
      EXPECT_TRUE(weak.expired());
    }
    EXPECT_EQ(ReconnectLoopEnds(*lines_) - ends_before, 1);
    EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= baseline; }))
        << testkit::ProcessThreads() << " threads, " << baseline << " before";
  }
}

TEST_F(ClientTest, AHandlerMayChangeTheHandlersDuringADispatch) {
  auto c = Client::NewClient(Device(), nullptr, endings_);
  std::vector<std::string> calls;
  uint32_t first = 0;
  first = c->AddEventHandler([&](const events::Event&) {
    calls.push_back("first");
    c->AddEventHandler([&](const events::Event&) { calls.push_back("added"); });
    EXPECT_TRUE(c->RemoveEventHandler(first));
  });
  c->AddEventHandler([&](const events::Event&) { calls.push_back("second"); });
  // The dispatch runs on the list as it was when it began.
  EXPECT_FALSE(Internals(*c).dispatchEvent(events::Event::Make(events::Connected{})));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  calls.clear();
  EXPECT_FALSE(Internals(*c).dispatchEvent(events::Event::Make(events::Connected{})));
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "added"}));
  // A handler that clears the list.
  c->AddEventHandler([&](const events::Event&) { c->RemoveEventHandlers(); });
  calls.clear();
  EXPECT_FALSE(Internals(*c).dispatchEvent(events::Event::Make(events::Connected{})));
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "added"}));
  EXPECT_FALSE(Internals(*c).dispatchEvent(events::Event::Make(events::Connected{})));
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ClientTest, NodeHandlersAreRegisteredOnlyWhileTheClientIsBuilt) {
  testkit::ScriptedService service;
  auto& c = *MakeClient(service);
  auto noop = [](const base::Context&, const Node&) { return delivery::Answer::None(); };
  EXPECT_FALSE(Internals(c).registerNodeHandler("success", noop));  // the connection's own handler stays
  EXPECT_TRUE(Internals(c).registerNodeHandler("custom", noop));
  ConnectAndLogin(c);
  EXPECT_FALSE(Internals(c).registerNodeHandler("late", noop));
  EXPECT_EQ(lines_->Count("Node handler for late registered after connecting, ignoring it"), 1);
}

}  // namespace
}  // namespace pellix::testing
