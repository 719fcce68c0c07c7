/*
 * Runs the event stream controller against in-memory writers and mediators and compares the exact
 * text its clients receive. Each connected client has its own thread inside Handle, while the test
 * thread dispatches domain events or publishes integration events; the mediator callbacks put the
 * encoded event in the client queues, and the handler threads write it out. Because of that
 * hand-over, tests wait with Eventually: first for the client to be registered, then for the
 * expected frames. A client must be disconnected, which joins its thread, before it is destroyed.
 * Subscriptions are counted in the two mediator doubles.
 */
#include "gateway/internal/shared/controllers/listen_events/listen_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/json/raw.h"
#include "base/log/capture_sink.h"
#include "gateway/core/pkg/httputil/response_recorder.h"
#include "testkit/eventually.h"

namespace tolm::gateway::shared::controllers {
namespace {

using base::json::RawJson;

// A streaming writer that keeps what it was given; it can be made to hang in Write, as a client that stopped
// reading makes the server's write hang.
class StreamWriter final : public core::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    headers_.emplace_back(name, value);
  }
  void WriteHeader(int) override {}
  // Holds back data frames alone; the opening comment and the pings pass even while holdData_ is
  // set. A held frame is appended after Release, so it is delayed and not lost.
  base::Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    if (holdData_ && data.starts_with("data: ")) {
      held_ = true;
      // Waiting gives up mu_, so the test thread can still call Held, Body and Release while this
      // write hangs.
      cv_.wait(lock, [&] { return !holdData_; });
    }
    body_.append(data);
    return base::Ok();
  }
  bool CanFlush() const override { return true; }

  void HoldData() {
    std::lock_guard lock(mu_);
    holdData_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holdData_ = false;
    }
    // Notified after the lock is dropped, so the woken writer can take mu_ at once.
    cv_.notify_all();
  }
  // Stays true after Release: it tells that a write has hung at some point, not that one hangs
  // now.
  bool Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::string Body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  // Counts occurrences of the text anywhere in the body, not just at the start of a frame. For ":
  // connected\n\ndata: 1\n\ndata: 2\n\n" and the prefix "data: " it returns 2. It searches a copy,
  // so the handler can go on writing meanwhile.
  size_t Frames(std::string_view prefix) {
    const std::string body = Body();
    size_t n = 0;
    for (size_t at = body.find(prefix); at != std::string::npos; at = body.find(prefix, at + 1)) ++n;
    return n;
  }
  std::vector<std::pair<std::string, std::string>> Headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool holdData_ = false;
  bool held_ = false;
};

// The external mediator's callback seam alone: Publish tells the observers.
class ObservedExternal final : public core::mediator::ExternalMediator {
 public:
  // Calls the callbacks on the publisher's thread, so the event has been offered to the client
  // queues when this returns. The list is copied first and mu_ released, so a callback may
  // register or publish without locking the mutex twice.
  base::Status Publish(const base::Context& ctx, const core::IntegrationEventI& event) override {
    std::vector<core::mediator::IntegrationEventCallback> cbs;
    {
      std::lock_guard lock(mu_);
      cbs = callbacks_;
    }
    for (const auto& cb : cbs) cb(ctx, event);
    return base::Ok();
  }
  base::Status Register(std::shared_ptr<core::mediator::IntegrationEventHandler>) override { return base::Ok(); }
  void RegisterCallback(core::mediator::IntegrationEventCallback cb) override {
    std::lock_guard lock(mu_);
    registrations++;
    callbacks_.push_back(std::move(cb));
  }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
  // Atomic because tests read it without taking mu_.
  std::atomic<int> registrations{0};

 private:
  std::mutex mu_;
  std::vector<core::mediator::IntegrationEventCallback> callbacks_;
};

// Counts the internal mediator's subscriptions around a real one.
class CountingInternal final : public core::mediator::InternalMediator {
 public:
  base::Status Dispatch(const base::Context& ctx, const core::DomainEventI& e) override { return m->Dispatch(ctx, e); }
  base::Status DispatchHandlers(const base::Context& ctx, const core::DomainEventI& e) override {
    return m->DispatchHandlers(ctx, e);
  }
  void RunCallbacks(const base::Context& ctx, const core::DomainEventI& e) override { m->RunCallbacks(ctx, e); }
  bool CommitsWithRow(std::string_view name) const override { return m->CommitsWithRow(name); }
  base::Status Publish(const base::Context& ctx, core::mediator::DomainEventPtr e) override {
    return m->Publish(ctx, std::move(e));
  }
  void Register(std::shared_ptr<core::mediator::DomainEventHandler> h) override { m->Register(std::move(h)); }
  // Counts callbacks, which is how the controller subscribes; handlers added through Register are
  // passed on uncounted.
  void RegisterCallback(core::mediator::DomainEventCallback cb) override {
    registrations++;
    m->RegisterCallback(std::move(cb));
  }
  void Start(const base::Context& ctx) override { m->Start(ctx); }
  void Stop() override { m->Stop(); }
  std::shared_ptr<core::mediator::ChannelMediator> m = core::mediator::NewChannelMediator();
  std::atomic<int> registrations{0};
};

// The time, id and owner are fixed, so events differ by name and payload alone. The payload is raw
// JSON text and goes in unquoted: "64" shows up as "payload":64.
std::shared_ptr<core::DomainEvent<RawJson>> Domain(const std::string& name, const std::string& payload = "{}") {
  return std::make_shared<core::DomainEvent<RawJson>>(core::detail::NewDomainEventAt(
      base::Time::Unix(1700000000), name, base::Uuid(), "owner-1", RawJson{payload}));
}

class ListenEventsTest : public ::testing::Test {
 protected:
  // One client: Handle runs on its own thread until leave() ends its request.
  struct Client {
    StreamWriter w;
    core::Request req;
    base::CancelFunc leave;
    std::thread thread;
  };
  // Returns before Handle has necessarily registered the client. An event dispatched too early
  // would miss it, so callers wait for Clients() to reach the expected number first.
  std::unique_ptr<Client> connect(ListenEventsController& c) {
    auto client = std::make_unique<Client>();
    auto [ctx, cancel] = base::Context().WithCancel();
    client->req.ctx = ctx;
    client->leave = cancel;
    // Started last, since the thread reads req at once. It keeps a plain pointer to the Client,
    // which stays valid when the unique_ptr is moved because the object itself does not move.
    client->thread = std::thread([&c, cl = client.get()] { c.Handle(cl->w, cl->req); });
    return client;
  }
  // Once the join returns, Handle has removed its queue and will write nothing more, so Clients()
  // and Body() can be checked without waiting. Events still queued at this moment may be lost;
  // wait for the expected frames beforehand.
  static void disconnect(Client& c) {
    c.leave();
    c.thread.join();
  }

  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  std::shared_ptr<CountingInternal> internal = std::make_shared<CountingInternal>();
  std::shared_ptr<ObservedExternal> external = std::make_shared<ObservedExternal>();
  // The one-hour interval keeps pings out of the body, which some tests compare exactly. The
  // members above must be declared first, as they are used to build the controller.
  ListenEventsController controller{internal, external,
                                    {.pingInterval = std::chrono::hours(1), .log = base::log::Logger(logs)}};
  base::Context ctx;
};

TEST_F(ListenEventsTest, TheRouteAndItsWhitelist) {
  auto meta = ListenEventsController::Describe();
  EXPECT_EQ(meta.Method, "GET");
  EXPECT_EQ(meta.Context, "");
  EXPECT_EQ(meta.Path, "/events");
  EXPECT_EQ(meta.Description, "Listen to events via SSE");
  EXPECT_EQ(meta.Tags, std::vector<std::string>{"Events"});
  EXPECT_FALSE(meta.Public);
  EXPECT_EQ(meta.ResolvedStatus(), 200);
  ASSERT_TRUE(meta.Response.has_value());
  EXPECT_EQ(meta.Response->name, "EventPayloads");
  EXPECT_EQ(meta.Response->fields.front().key, "channelConnected");
  EXPECT_EQ(sseEventWhitelist().size(), 12u);
  EXPECT_TRUE(sseEventWhitelist().contains("channel.gateway_platform_event"));
  EXPECT_FALSE(sseEventWhitelist().contains("channel.message_sent"));
}

// Handle subscribes before it asks whether the writer can flush, so both counts are 1 although no
// client is registered. It returns straight away on this path and needs no thread.
TEST_F(ListenEventsTest, AWriterThatCannotFlushGetsFiveHundredButTheSubscriptionStays) {
  core::ResponseRecorder w;
  core::Request req;
  controller.Handle(w, req);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_NE(w.Body().find("\"INTERNAL_ERROR\""), std::string::npos);
  EXPECT_EQ(internal->registrations.load(), 1);
  EXPECT_EQ(external->registrations.load(), 1);
  EXPECT_EQ(controller.Clients(), 0u);
}

TEST_F(ListenEventsTest, StreamsWhitelistedDomainEventsAndEveryIntegrationEvent) {
  auto client = connect(controller);
  ASSERT_TRUE(testkit::Eventually([&] { return controller.Clients() == 1; }));
  auto received = Domain("channel.message_received", R"({"n":1})");
  ASSERT_TRUE(internal->Dispatch(ctx, *received));
  // This event and the next are not whitelisted. They are dispatched before the integration event,
  // so if either got through, its frame would come ahead and break the body comparison below.
  ASSERT_TRUE(internal->Dispatch(ctx, *Domain("channel.message_sent")));
  ASSERT_TRUE(internal->Dispatch(ctx, *Domain("channel.remote_updated")));
  auto integration = core::detail::NewIntegrationEventAt(base::Time::Unix(1700000001), "integration.anything", "o",
                                                         RawJson{"[1]"});
  ASSERT_TRUE(external->Publish(ctx, integration));
  ASSERT_TRUE(testkit::Eventually([&] { return client->w.Frames("data: ") == 2; }));
  disconnect(*client);
  EXPECT_EQ(client->w.Body(), ": connected\n\ndata: " + received->MarshalJSON().value() + "\n\ndata: " +
                                  integration.MarshalJSON().value() + "\n\n");
  EXPECT_EQ(client->w.Headers(), (std::vector<std::pair<std::string, std::string>>{
                                     {"Content-Type", "text/event-stream"},
                                     {"Cache-Control", "no-cache"},
                                     {"Connection", "keep-alive"}}));
  EXPECT_EQ(controller.Clients(), 0u);
  // A client that has left is offered nothing more.
  ASSERT_TRUE(internal->Dispatch(ctx, *received));
  EXPECT_EQ(client->w.Frames("data: "), 2u);
}

TEST_F(ListenEventsTest, PingsKeepAQuietStreamAlive) {
  // This controller is destroyed before the fixture's mediators, which still hold its callbacks,
  // so nothing may be dispatched after the test body ends.
  ListenEventsController quick{internal, external, {.pingInterval = std::chrono::milliseconds(10)}};
  auto client = connect(quick);
  ASSERT_TRUE(testkit::Eventually([&] { return client->w.Frames(": ping\n\n") >= 2; }));
  disconnect(*client);
  EXPECT_TRUE(client->w.Body().starts_with(": connected\n\n: ping\n\n"));
}

TEST_F(ListenEventsTest, AClientThatStopsReadingLosesEventsWithoutHoldingUpOthers) {
  auto slow = connect(controller);
  auto fast = connect(controller);
  ASSERT_TRUE(testkit::Eventually([&] { return controller.Clients() == 2; }));
  slow->w.HoldData();
  // Event 0 hangs in the slow client's write, events 1 to 64 fill its queue, and 65 to 99 find it
  // full: 1 + 64 delivered and 35 dropped. Waiting for the fast client in each round keeps its own
  // queue from filling.
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(internal->Dispatch(ctx, *Domain("channel.presence_updated", std::to_string(i))));
    // The reading client keeps up with every event, whatever the other one does.
    ASSERT_TRUE(testkit::Eventually([&] { return fast->w.Frames("data: ") == i + 1; }));
  }
  EXPECT_TRUE(slow->w.Held());
  slow->w.Release();
  // The one in hand when it stopped, then the 64 its queue held; the rest were dropped for it alone.
  ASSERT_TRUE(testkit::Eventually([&] { return slow->w.Frames("data: ") == 1 + kClientQueueSize; }));
  disconnect(*slow);
  disconnect(*fast);
  EXPECT_EQ(slow->w.Frames("data: "), 1 + kClientQueueSize);
  // Numbering starts at 0, so 64 is the last event that fitted and 65 the first one dropped.
  EXPECT_NE(slow->w.Body().find(R"("payload":64})"), std::string::npos);
  EXPECT_EQ(slow->w.Body().find(R"("payload":65})"), std::string::npos);
}

TEST_F(ListenEventsTest, ClientsArrivingTogetherSubscribeOnce) {
  std::vector<std::unique_ptr<Client>> clients;
  // The eight threads race into ensureBroadcaster; call_once lets one subscribe while the others
  // wait for it to finish.
  for (int i = 0; i < 8; ++i) clients.push_back(connect(controller));
  ASSERT_TRUE(testkit::Eventually([&] { return controller.Clients() == 8; }));
  EXPECT_EQ(internal->registrations.load(), 1);
  EXPECT_EQ(external->registrations.load(), 1);
  for (auto& c : clients) disconnect(*c);
  EXPECT_EQ(controller.Clients(), 0u);
}

TEST_F(ListenEventsTest, AFailedDispatchIsNotStreamedButWhatItsFirstHandlerPublishedIs) {
  struct Publishing final : core::mediator::DomainEventHandler {
    // Not owned, and used by Handle without a null check, so it must be set before the first
    // dispatch.
    ObservedExternal* external;
    std::string EventName() const override { return "channel.gateway_connected"; }
    core::mediator::HandlerCommit Commit() const override { return core::mediator::HandlerCommit::kWithRow; }
    base::Status Handle(const base::Context& c, const core::DomainEventI&) override {
      return external->Publish(c, core::detail::NewIntegrationEventAt(base::Time::Unix(1), "integration.channel.connected",
                                                                      "o", RawJson{"{}"}));
    }
  };
  struct Failing final : core::mediator::DomainEventHandler {
    std::atomic<bool> fail{true};
    std::string EventName() const override { return "channel.gateway_connected"; }
    core::mediator::HandlerCommit Commit() const override { return core::mediator::HandlerCommit::kWithRow; }
    base::Status Handle(const base::Context&, const core::DomainEventI&) override {
      if (fail) return base::Fail(base::Error::New("later handler failed"));
      return base::Ok();
    }
  };
  auto first = std::make_shared<Publishing>();
  first->external = external.get();
  auto second = std::make_shared<Failing>();
  internal->Register(first);
  // Registered after the publishing handler, so the integration event is already out when this one
  // fails.
  internal->Register(second);
  auto client = connect(controller);
  ASSERT_TRUE(testkit::Eventually([&] { return controller.Clients() == 1; }));
  auto connected = Domain("channel.gateway_connected");
  EXPECT_FALSE(internal->Dispatch(ctx, *connected));
  ASSERT_TRUE(testkit::Eventually([&] { return client->w.Frames("data: ") == 1; }));
  EXPECT_NE(client->w.Body().find("integration.channel.connected"), std::string::npos);
  second->fail = false;
  ASSERT_TRUE(internal->Dispatch(ctx, *connected));  // the retry succeeds: now the domain event follows
  // One frame from the failed attempt plus two from the retry: the integration event published
  // again, then the domain event, whose callback runs after the handlers have succeeded.
  ASSERT_TRUE(testkit::Eventually([&] { return client->w.Frames("data: ") == 3; }));
  disconnect(*client);
  const std::string body = client->w.Body();
  EXPECT_LT(body.rfind("integration.channel.connected"), body.find("\"name\":\"channel.gateway_connected\""));
}

TEST_F(ListenEventsTest, AnEventWithoutJsonFormIsLoggedAndSkipped) {
  // Implements DomainEventI but not core::EventMarshaler, so encode fails. Its name is whitelisted
  // on purpose: otherwise the filter would drop it before encoding and nothing would be logged.
  struct Bare final : core::DomainEventI {
    base::Uuid GetEntityID() const override { return {}; }
    std::string GetEventName() const override { return "channel.sync_started"; }
    std::string GetOwnerID() const override { return ""; }
  };
  auto client = connect(controller);
  ASSERT_TRUE(testkit::Eventually([&] { return controller.Clients() == 1; }));
  // Dispatch still succeeds, because the callback logs the encoding error and returns. The
  // ordinary event that follows shows that the stream goes on.
  ASSERT_TRUE(internal->Dispatch(ctx, Bare{}));
  ASSERT_TRUE(internal->Dispatch(ctx, *Domain("channel.sync_started")));
  ASSERT_TRUE(testkit::Eventually([&] { return client->w.Frames("data: ") == 1; }));
  disconnect(*client);
  auto errors = logs->WithMessage("failed to marshal domain event for SSE");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, base::log::Level::kError);
  EXPECT_EQ(errors[0].attrs[0].key, "error");
}

}  // namespace
}  // namespace tolm::gateway::shared::controllers
