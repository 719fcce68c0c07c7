// The way integration events leave the gateway: rows of an outbox lane that another process reads, with observers
// that see each published event at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/types/events/integration_event.h"

namespace tolm::gateway::core::mediator {

class IntegrationEventHandler {
 public:
  virtual ~IntegrationEventHandler() = default;
  // The one event name this handler consumes.
  virtual std::string EventName() const = 0;
  // An error means the event was not handled; the row is tried again after its lease.
  virtual base::Status Handle(const base::Context& ctx, const IntegrationEventI& event) = 0;
};

// Sees every published event on the publisher's task, unguarded: it must be quick and must not throw.
using IntegrationEventCallback = std::function<void(const base::Context&, const IntegrationEventI&)>;

class ExternalMediator {
 public:
  virtual ~ExternalMediator() = default;
  // Stores the event as an outbox row of the mediator's lane, then runs the callbacks and nudges the lane. Inside
  // the transaction that ctx carries, if any (then the callbacks and the nudge follow its commit); otherwise in a
  // statement of its own.
  virtual base::Status Publish(const base::Context& ctx, const IntegrationEventI& event) = 0;
  // Adds a consuming handler; refused by a mediator that only publishes.
  virtual base::Status Register(std::shared_ptr<IntegrationEventHandler> handler) = 0;
  virtual void RegisterCallback(IntegrationEventCallback callback) = 0;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

}  // namespace tolm::gateway::core::mediator
