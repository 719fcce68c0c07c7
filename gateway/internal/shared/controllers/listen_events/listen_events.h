// GET /api/events: whitelisted domain events and every integration event, live, as server-sent events.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "base/log/logger.h"
#include "gateway/core/services/httprouter/controller.h"
#include "gateway/core/services/mediator/external_mediator.h"
#include "gateway/core/services/mediator/internal_mediator.h"

namespace tolm::gateway::shared::controllers {

// The domain events a client may follow; every integration event is streamed.
const std::set<std::string, std::less<>>& sseEventWhitelist();

inline constexpr size_t kClientQueueSize = 64;

struct ListenEventsOptions {
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(15);
  base::log::Logger log = base::log::Default();
};

// One subscription to each mediator, made by the first request; each encoded event is shared by every client
// queue it is offered to. A client that does not read loses events once its queue is full; nobody waits for it.
class ListenEventsController final : public core::Controller {
 public:
  ListenEventsController(std::shared_ptr<core::mediator::InternalMediator> internalMediator,
                         std::shared_ptr<core::mediator::ExternalMediator> externalMediator,
                         ListenEventsOptions options = {});

  static core::ControllerMetadata Describe();
  core::ControllerMetadata Metadata() const override { return Describe(); }
  // Serves one stream until the request's context ends (the client went away, or the server stops).
  void Handle(core::ResponseWriter& w, core::Request& req) override;

  // Subscribes to both mediators the first time it is called, never again.
  void ensureBroadcaster();
  // Offers the encoded event to every registered client without waiting.
  void broadcast(const std::shared_ptr<const std::string>& encoded);

  // The number of clients registered now.
  size_t Clients() const;

 private:
  using Queue = base::Chan<std::shared_ptr<const std::string>>;

  std::shared_ptr<core::mediator::InternalMediator> internalMediator_;
  std::shared_ptr<core::mediator::ExternalMediator> externalMediator_;
  ListenEventsOptions options_;
  std::map<uint64_t, Queue> clients_;
  uint64_t nextClient_ = 0;
  mutable std::shared_mutex mu_;  // guards clients_ and nextClient_
  std::once_flag once_;
};

std::shared_ptr<ListenEventsController> NewListenEventsController(
    std::shared_ptr<core::mediator::InternalMediator> internalMediator,
    std::shared_ptr<core::mediator::ExternalMediator> externalMediator, ListenEventsOptions options = {});

}  // namespace tolm::gateway::shared::controllers
