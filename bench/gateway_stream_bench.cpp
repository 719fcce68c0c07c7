// The event stream's fan-out: 1,000 whitelisted domain events dispatched to 100 clients connected over real
// sockets. The events go out in windows small enough for no client queue to overflow, so every client receives
// every event; the figure is events delivered to all clients per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/raw.h"
#include "base/log/capture_sink.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/pkg/httpserver/server.h"
#include "gateway/core/services/httprouter/router.h"
#include "gateway/internal/shared/controllers/listen_events/listen_events.h"
#include "testkit/sse_client.h"

namespace {

namespace core = tolm::gateway::core;
namespace controllers = tolm::gateway::shared::controllers;

// With these counts a pass makes 100,000 deliveries, and the 1,000 events go out as 20 windows of
// 48 and a last one of 40.
constexpr int kClients = 100;
constexpr int kEvents = 1000;
constexpr int kWindow = 48;  // below the 64 a client queue holds

// Stands in for the external mediator the controller's constructor asks for. Each call reports
// success and does nothing, so the events measured come from the internal mediator alone.
class NoExternal final : public core::mediator::ExternalMediator {
 public:
  base::Status Publish(const base::Context&, const core::IntegrationEventI&) override { return base::Ok(); }
  base::Status Register(std::shared_ptr<core::mediator::IntegrationEventHandler>) override { return base::Ok(); }
  void RegisterCallback(core::mediator::IntegrationEventCallback) override {}
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Stop(const base::Context&) override { return base::Ok(); }
};

// Server, router and mediator are built once, while each iteration connects its own readers.
// Connecting and tearing down run with the timer paused, which leaves dispatch, socket writes and
// the readers' parsing in the measured time.
void BM_StreamFanOut(benchmark::State& state) {
  base::log::SetDefault(base::log::Logger(std::make_shared<base::log::CaptureSink>()));
  auto internal = core::mediator::NewChannelMediator();
  auto controller = controllers::NewListenEventsController(internal, std::make_shared<NoExternal>());
  core::HttpRouter router;
  const std::vector<core::ControllerPtr> routes{controller};
  router.RegisterControllers(routes);
  auto server = core::httpserver::Server::Listen("0").value();
  server->Serve(router.GetHandler());

  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<int> done{0};
    std::vector<std::atomic<int>> received(kClients);
    std::vector<std::thread> readers;
    std::atomic<bool> stop{false};
    for (int i = 0; i < kClients; ++i) {
      // The index is copied because the loop changes it while the thread runs. The counters and
      // the stop flag are taken by reference, so the threads must be joined before those go out of
      // scope.
      readers.emplace_back([&, i, port = server->Port()] {
        testkit::SseClient c(port, "/api/events");
        std::string buf;
        while (!stop && received[i] < kEvents) {
          buf += c.Drain(std::chrono::milliseconds(2));
          // A read can end in the middle of a frame, so only text up to a blank line is consumed
          // and the rest waits in buf for the next Drain. Frames that don't begin with "data: "
          // are removed without being counted.
          for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
            if (buf.starts_with("data: ")) received[i]++;
          }
        }
        done++;
      });
    }
    while (controller->Clients() < static_cast<size_t>(kClients)) std::this_thread::yield();
    auto ev = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
        "channel.message_received", base::Uuid::NewV4(), "owner-1",
        base::json::RawJson{R"({"remoteId":"5511999999999@s.whatsapp.net","content":{"text":"Olá, tudo bem?"}})"}));
    state.ResumeTiming();

    for (int sent = 0; sent < kEvents;) {
      for (int k = 0; k < kWindow && sent < kEvents; ++k, ++sent) (void)internal->Dispatch({}, *ev);
      // Holds back the next window until the slowest client has counted everything sent so far,
      // which keeps at most 48 events outstanding per client. A dropped event would keep this wait
      // from ending, so kWindow must stay below the queue's capacity.
      for (auto& r : received) {
        while (r < sent) std::this_thread::yield();
      }
    }

    state.PauseTiming();
    stop = true;
    // After the join, the wait for the controller's client count to reach zero matters to the next
    // iteration: connections left over would count towards its 100 and let dispatch begin before
    // the new readers are connected.
    for (auto& t : readers) t.join();
    while (controller->Clients() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  // Items are events dispatched, 3,000 over the three iterations, while the counter multiplies by
  // the clients and so rates 300,000 frames.
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents * kClients, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamFanOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
