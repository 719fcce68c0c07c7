#include "gateway/internal/shared/controllers/listen_events/listen_events.h"

#include "base/select.h"
#include "base/timer.h"
#include "gateway/core/errors/mapper.h"
#include "gateway/internal/shared/controllers/listen_events/event_payloads.h"

namespace tolm::gateway::shared::controllers {

namespace {

// What the stream answers with, and what the API document says it answers with.
constexpr char kEventStreamType[] = "text/event-stream";

// The event's own JSON form, when it has one.
template <class Event>
base::Result<std::shared_ptr<const std::string>> encode(const Event& event) {
  const auto* m = dynamic_cast<const core::EventMarshaler*>(&event);
  if (m == nullptr) return base::Fail(base::Error::New("event " + event.GetEventName() + " has no JSON form"));
  auto json = m->MarshalJSON();
  if (!json) return base::Fail(json.error());
  return std::make_shared<const std::string>(std::move(*json));
}

}  // namespace

const std::set<std::string, std::less<>>& sseEventWhitelist() {
  static const std::set<std::string, std::less<>> names{
      "channel.gateway_connected",
      "channel.gateway_disconnected",
      "channel.gateway_logged_out",
      "channel.message_received",
      "channel.message_delivered",
      "channel.message_seen",
      "channel.gateway_platform_event",
      "channel.presence_updated",
      "channel.chat_presence_updated",
      "channel.sync_started",
      "channel.sync_progress",
      "channel.sync_completed",
  };
  return names;
}

ListenEventsController::ListenEventsController(std::shared_ptr<core::mediator::InternalMediator> internalMediator,
                                               std::shared_ptr<core::mediator::ExternalMediator> externalMediator,
                                               ListenEventsOptions options)
    : internalMediator_(std::move(internalMediator)), externalMediator_(std::move(externalMediator)),
      options_(std::move(options)) {}

core::ControllerMetadata ListenEventsController::Describe() {
  return core::ControllerMetadata{
      .Context = "",
      .Path = "/events",
      .Method = "GET",
      .Description = "Listen to events via SSE",
      .Tags = {"Events"},
      .Response = core::DocOf<EventPayloads>(),
      .Status = 200,
      .OperationID = core::OperationIDOf("ListenEventsController"),
      .ResponseSchema = "ServerEvent",
      .ResponseMediaType = kEventStreamType,
  };
}

void ListenEventsController::ensureBroadcaster() {
  std::call_once(once_, [this] {
    // The controller lives as long as the process's container, which outlives every dispatch.
    internalMediator_->RegisterCallback([this](const base::Context&, const core::DomainEventI& event) {
      if (!sseEventWhitelist().contains(event.GetEventName())) return;
      auto encoded = encode(event);
      if (!encoded) {
        options_.log.Error("failed to marshal domain event for SSE", {{"error", encoded.error()}});
        return;
      }
      broadcast(*encoded);
    });
    externalMediator_->RegisterCallback([this](const base::Context&, const core::IntegrationEventI& event) {
      auto encoded = encode(event);
      if (!encoded) {
        options_.log.Error("failed to marshal integration event for SSE", {{"error", encoded.error()}});
        return;
      }
      broadcast(*encoded);
    });
  });
}

void ListenEventsController::broadcast(const std::shared_ptr<const std::string>& encoded) {
  std::shared_lock lock(mu_);
  for (const auto& [_, queue] : clients_) (void)queue.TrySend(encoded);  // full: dropped for this client only
}

size_t ListenEventsController::Clients() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void ListenEventsController::Handle(core::ResponseWriter& w, core::Request& req) {
  ensureBroadcaster();
  if (!w.CanFlush()) {
    core::MapErrorToHTTP(w, base::Error::New("streaming not supported"));
    return;
  }
  w.SetHeader("Content-Type", kEventStreamType);
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");

  Queue queue(kClientQueueSize);
  uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    id = nextClient_++;
    clients_.emplace(id, queue);
  }
  // The stream ends with the request, and when the server begins its orderly stop (a client holding its stream
  // open must not hold up the stop). The server notices a client that went away only when writing to it, so a
  // failed write ends the stream too; otherwise the slot of a vanished client would never be freed.
  auto [ctx, cancel] = req.ctx.WithCancel();
  base::DoneRegistration onShutdown = req.shutdown.OnDone(cancel);
  auto send = [&](std::string_view frame) {
    if (!w.Write(frame) || !w.Flush()) cancel();
  };
  send(": connected\n\n");

  base::Ticker ticker(options_.pingInterval);
  while (!ctx.Done()) {
    base::RecvCase<base::SteadyTime> tick(ticker.C());
    base::RecvCase<std::shared_ptr<const std::string>> next(queue);
    auto which = base::Select(ctx, tick, next);
    if (!which) break;
    if (*which == 0) {
      send(": ping\n\n");
    } else {
      send("data: " + **next.value + "\n\n");
    }
  }
  cancel();

  {
    std::unique_lock lock(mu_);
    clients_.erase(id);
  }
  ticker.Stop();
}

std::shared_ptr<ListenEventsController> NewListenEventsController(
    std::shared_ptr<core::mediator::InternalMediator> internalMediator,
    std::shared_ptr<core::mediator::ExternalMediator> externalMediator, ListenEventsOptions options) {
  return std::make_shared<ListenEventsController>(std::move(internalMediator), std::move(externalMediator),
                                                  std::move(options));
}

}  // namespace tolm::gateway::shared::controllers
