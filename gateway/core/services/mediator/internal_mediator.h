// The in-process bus for domain events: handlers by event name, observers of every event, a synchronous Dispatch
// (the outbox's path) and an asynchronous Publish with a bounded queue and one worker.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "gateway/core/types/events/domain_event.h"

namespace tolm::gateway::core::mediator {

using DomainEventPtr = std::shared_ptr<const DomainEventI>;

// Where a handler's writes commit when the outbox dispatcher runs it; every handler says which.
enum class HandlerCommit {
  // It writes only through the gateway's own handle, joining the transaction that the context carries: under the
  // dispatcher its writes commit together with the row's processed mark (or not at all).
  kWithRow,
  // It reaches another handle of the file (the client's store) or waits on the network, which must never happen
  // while the write lock is held: it runs outside any transaction and commits its own writes, and the row's
  // processed mark follows in a statement of its own.
  kOwn,
};

class DomainEventHandler {
 public:
  virtual ~DomainEventHandler() = default;
  // The one event name this handler subscribes to.
  virtual std::string EventName() const = 0;
  // An error means the event was not handled. The same event may come again (delivery is at least once).
  virtual base::Status Handle(const base::Context& ctx, const DomainEventI& event) = 0;
  virtual HandlerCommit Commit() const = 0;
};

// Sees every event whose handlers all succeeded. Runs unguarded on the dispatching task: it must be quick and must
// not throw.
using DomainEventCallback = std::function<void(const base::Context&, const DomainEventI&)>;

class InternalMediator {
 public:
  virtual ~InternalMediator() = default;
  // Runs the handlers of the event's name now, in registration order, on the calling task; the first error comes
  // back unchanged and skips the rest and the callbacks. Callbacks run once every handler succeeded.
  virtual base::Status Dispatch(const base::Context& ctx, const DomainEventI& event) = 0;
  // Dispatch in two steps, for a caller that commits the handlers' writes afterwards: the handlers as Dispatch
  // runs them, and the callbacks once those writes are committed, so that no observer hears of an event before
  // its effects can be read.
  virtual base::Status DispatchHandlers(const base::Context& ctx, const DomainEventI& event) = 0;
  virtual void RunCallbacks(const base::Context& ctx, const DomainEventI& event) = 0;
  // True when every handler registered for the name now commits with the row (HandlerCommit::kWithRow), also
  // when there is none.
  virtual bool CommitsWithRow(std::string_view name) const = 0;
  // Queues the event for the worker; waits while the queue is full.
  virtual base::Status Publish(const base::Context& ctx, DomainEventPtr event) = 0;
  virtual void Register(std::shared_ptr<DomainEventHandler> handler) = 0;
  virtual void RegisterCallback(DomainEventCallback callback) = 0;
  // Starts the worker; the context is not used.
  virtual void Start(const base::Context& ctx) = 0;
  // Lets the worker dispatch what is queued, then refuses further Publish calls.
  virtual void Stop() = 0;
};

inline constexpr size_t kPublishQueueSize = 256;

class ChannelMediator final : public InternalMediator {
 public:
  explicit ChannelMediator(base::log::Logger log = base::log::Default());
  ~ChannelMediator() override;
  ChannelMediator(const ChannelMediator&) = delete;
  ChannelMediator& operator=(const ChannelMediator&) = delete;

  base::Status Dispatch(const base::Context& ctx, const DomainEventI& event) override;
  base::Status DispatchHandlers(const base::Context& ctx, const DomainEventI& event) override;
  void RunCallbacks(const base::Context& ctx, const DomainEventI& event) override;
  bool CommitsWithRow(std::string_view name) const override;
  // Errors: "mediator is stopped, dropping event <name>" (nothing queued), "mediator stopped while publishing event
  // <name>", or the context's own error.
  base::Status Publish(const base::Context& ctx, DomainEventPtr event) override;
  void Register(std::shared_ptr<DomainEventHandler> handler) override;
  void RegisterCallback(DomainEventCallback callback) override;
  void Start(const base::Context& ctx) override;
  void Stop() override;

 private:
  struct eventEnvelope {
    base::Context ctx;
    DomainEventPtr event;
  };
  using HandlerList = std::vector<std::shared_ptr<DomainEventHandler>>;

  // Copies of the lists as they stand now; no lock is held while anything runs.
  std::pair<HandlerList, std::vector<DomainEventCallback>> snapshot(const std::string& name) const;
  void worker();
  void drain();
  void dispatch(const eventEnvelope& env);

  base::log::Logger log_;
  mutable std::shared_mutex mu_;  // guards handlers_ and callbacks_
  std::map<std::string, HandlerList, std::less<>> handlers_;
  std::vector<DomainEventCallback> callbacks_;

  base::Chan<eventEnvelope> eventCh_{kPublishQueueSize};
  // One-shot signals as contexts that are ended once.
  std::pair<base::Context, base::CancelFunc> stopCh_ = base::Context::Background().WithCancel();
  std::pair<base::Context, base::CancelFunc> done_ = base::Context::Background().WithCancel();
  std::pair<base::Context, base::CancelFunc> stopped_ = base::Context::Background().WithCancel();

  // Publish holds it shared from its stopped check until its event is queued or refused; Stop takes it once
  // stopped is set, so no event slips into the queue after the final drain.
  std::shared_mutex publishing_;
  std::mutex lifecycle_;  // Start / Stop
  std::thread worker_;
  bool started_ = false;
};

std::shared_ptr<ChannelMediator> NewChannelMediator(base::log::Logger log = base::log::Default());

}  // namespace tolm::gateway::core::mediator
