/*
 * Delivers domain events to handlers by name and then to callbacks, along two paths. Dispatch runs
 * them on the caller's task and reports the first error; Publish queues the event for one worker
 * thread, which logs errors instead. Shutdown uses three signals in turn: stopCh_ ends the
 * worker's waiting, done_ says it has drained the queue, and stopped_ turns publishers away.
 */
#include "gateway/core/services/mediator/internal_mediator.h"

#include "gateway/core/services/mediator/safe_handle.h"

namespace tolm::gateway::core::mediator {

namespace {
constexpr std::string_view kPanicked = "internal mediator: handler panicked";
}

ChannelMediator::ChannelMediator(base::log::Logger log) : log_(std::move(log)) {}

ChannelMediator::~ChannelMediator() {
  // A mediator dropped without Stop still must not leave its worker running over freed state.
  std::lock_guard lock(lifecycle_);
  // After Stop the thread is already joined and this is skipped. Otherwise the worker still drains
  // the queue before the join returns.
  if (worker_.joinable()) {
    stopCh_.second();
    worker_.join();
  }
}

std::pair<ChannelMediator::HandlerList, std::vector<DomainEventCallback>> ChannelMediator::snapshot(
    const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(name);
  return {it == handlers_.end() ? HandlerList{} : it->second, callbacks_};
}

base::Status ChannelMediator::Dispatch(const base::Context& ctx, const DomainEventI& event) {
  if (base::Status s = DispatchHandlers(ctx, event); !s) return s;
  RunCallbacks(ctx, event);
  return base::Ok();
}

base::Status ChannelMediator::DispatchHandlers(const base::Context& ctx, const DomainEventI& event) {
  for (const auto& h : snapshot(event.GetEventName()).first) {
    if (base::Status s = detail::safeHandle(log_, kPanicked, ctx, *h, event); !s) return s;
  }
  return base::Ok();
}

// Takes its own copy of the list, so a callback registered while the handlers ran already sees
// this event.
void ChannelMediator::RunCallbacks(const base::Context& ctx, const DomainEventI& event) {
  std::vector<DomainEventCallback> callbacks;
  {
    std::shared_lock lock(mu_);
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) cb(ctx, event);
}

bool ChannelMediator::CommitsWithRow(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return true;
  for (const auto& h : it->second) {
    if (h->Commit() != HandlerCommit::kWithRow) return false;
  }
  return true;
}

base::Status ChannelMediator::Publish(const base::Context& ctx, DomainEventPtr event) {
  // Taken before the event is moved into the queue, as the last error message still needs it.
  const std::string name = event->GetEventName();
  std::shared_lock publishing(publishing_);
  if (stopped_.first.Done()) return base::Fail(base::Error::New("mediator is stopped, dropping event " + name));

  // One wait for the three ways out: room in the queue, the caller's end, the mediator's stop.
  auto [wait, cancel] = ctx.WithCancel();
  // Ending stopped_ cancels the wait, which frees a publisher stuck on a full queue.
  base::DoneRegistration onStop = stopped_.first.OnDone(cancel);
  base::Status sent = eventCh_.Send(wait, eventEnvelope{ctx, std::move(event)});
  cancel();
  if (sent) return base::Ok();
  // When the caller's context and the mediator have both ended, the context's error is the one
  // returned.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return base::Fail(base::Error::New("mediator stopped while publishing event " + name));
}

void ChannelMediator::Register(std::shared_ptr<DomainEventHandler> handler) {
  std::string name = handler->EventName();
  std::unique_lock lock(mu_);
  handlers_[std::move(name)].push_back(std::move(handler));
}

void ChannelMediator::RegisterCallback(DomainEventCallback callback) {
  std::unique_lock lock(mu_);
  callbacks_.push_back(std::move(callback));
}

void ChannelMediator::Start(const base::Context&) {
  std::lock_guard lock(lifecycle_);
  // The flag is never reset, so a Start after Stop does nothing.
  if (started_) return;
  started_ = true;
  worker_ = std::thread([this] { worker(); });
}

void ChannelMediator::Stop() {
  std::lock_guard lock(lifecycle_);
  stopCh_.second();
  if (worker_.joinable()) {
    done_.first.Wait();
    worker_.join();
  }
  // Must precede the exclusive lock: a publisher waiting for room holds publishing_ shared and
  // lets go only once this signal wakes it. In the other order both would wait forever.
  stopped_.second();
  // Publishers that passed the stopped check have now either queued their event or given up; what they queued
  // after the worker's last look is dispatched here rather than lost.
  std::unique_lock publishing(publishing_);
  // Runs on the caller's thread, and also serves events queued when Start was never called.
  drain();
}

void ChannelMediator::worker() {
  for (;;) {
    auto next = eventCh_.Recv(stopCh_.first);
    if (!next || !next->has_value()) break;
    dispatch(**next);
  }
  drain();
  done_.second();
}

void ChannelMediator::drain() {
  while (auto env = eventCh_.TryRecv()) dispatch(*env);
}

// Unlike Dispatch, a failing handler is logged and the remaining handlers and the callbacks still
// run, since no caller is left to take the error.
void ChannelMediator::dispatch(const eventEnvelope& env) {
  auto [handlers, callbacks] = snapshot(env.event->GetEventName());
  // The publisher may be long gone: its values stay, its cancellation and deadline do not.
  const base::Context ctx = env.ctx.WithoutCancel();
  for (const auto& h : handlers) {
    if (base::Status s = detail::safeHandle(log_, kPanicked, ctx, *h, *env.event); !s) {
      log_.Error("domain event handler failed", {{"event", env.event->GetEventName()}, {"error", s.error()}});
    }
  }
  for (const auto& cb : callbacks) cb(ctx, *env.event);
}

std::shared_ptr<ChannelMediator> NewChannelMediator(base::log::Logger log) {
  return std::make_shared<ChannelMediator>(std::move(log));
}

}  // namespace tolm::gateway::core::mediator
