// Projectors serve several event names behind one object; the mediator takes one handler per name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::channel::projectors {

class MultiEventProjector {
 public:
  virtual ~MultiEventProjector() = default;
  // The names served, in registration order.
  virtual std::vector<std::string> EventNames() const = 0;
  // Handles an event by its exact name; a name not served succeeds and does nothing. Every handler may run more
  // than once for one event (the outbox delivers the whole event again after any failure).
  virtual base::Status Handle(const base::Context& ctx, const core::DomainEventI& event) = 0;
};

// One name bound to a projector's Handle: the shape of the internal mediator's handler contract (EventName,
// Handle). All handlers of one projector share it.
class namedHandler {
 public:
  namedHandler(std::string name, std::shared_ptr<MultiEventProjector> projector)
      : name_(std::move(name)), projector_(std::move(projector)) {}

  const std::string& EventName() const { return name_; }
  base::Status Handle(const base::Context& ctx, const core::DomainEventI& event) const {
    return projector_->Handle(ctx, event);
  }

 private:
  std::string name_;
  std::shared_ptr<MultiEventProjector> projector_;
};

// One handler per name of p, in EventNames order.
std::vector<namedHandler> NamedHandlers(const std::shared_ptr<MultiEventProjector>& p);

// Registers every name of p with m in EventNames order. Mediator is anything with Register(namedHandler) (or an
// adapter over the mediator's handler interface); the order across projectors is the caller's:
// MessageProjector, RemoteProjector, then the sent-message handler, then MembershipProjector.
template <class Mediator>
void RegisterAll(Mediator& m, const std::shared_ptr<MultiEventProjector>& p) {
  for (auto& h : NamedHandlers(p)) m.Register(std::move(h));
}

// The read model's share of the mediator registration, made after the event handlers that come first for a name:
// MessageProjector, RemoteProjector (so a deleted message is marked before the chat preview is recomputed), then
// whatever afterRemote(m) registers (the sent-message handler), then MembershipProjector.
template <class Mediator, class AfterRemote>
void RegisterReadModel(Mediator& m, const std::shared_ptr<MultiEventProjector>& message,
                       const std::shared_ptr<MultiEventProjector>& remote,
                       const std::shared_ptr<MultiEventProjector>& membership, AfterRemote&& afterRemote) {
  RegisterAll(m, message);
  RegisterAll(m, remote);
  afterRemote(m);
  RegisterAll(m, membership);
}

namespace detail {
// fn inside the unit of work when there is one (joining the caller's transaction), else directly.
inline base::Status inUnit(const std::shared_ptr<core::unitofwork::UnitOfWork>& uow, const base::Context& ctx,
                           const core::unitofwork::Work& fn) {
  return uow ? uow->Execute(ctx, fn) : fn(ctx);
}
}  // namespace detail

}  // namespace tolm::gateway::channel::projectors
