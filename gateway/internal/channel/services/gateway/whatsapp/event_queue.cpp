/*
 * Passes events from producer threads to one worker thread through a bounded queue, kept in a
 * State that the queue object and the worker share. Push adds at the back and waits while the
 * queue is full; run takes from the front and calls the handler with the mutex released. Stop sets
 * the flag that ends both waits, drops what is queued, then joins the worker, or detaches it when
 * called on the worker itself.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/event_queue.h"

#include <exception>
#include <optional>
#include <utility>

namespace tolm::gateway::channel::whatsapp {

// A capacity of 0 is raised to 1, since with 0 there would never be room and each Push would wait
// until Stop.
EventQueue::EventQueue(Handler handler, base::log::Logger log, size_t capacity)
    : state_(std::make_shared<State>()), capacity_(capacity == 0 ? 1 : capacity), log_(std::move(log)) {
  // The worker gets its own handler and logger and a share of the state, but no pointer to this
  // object, so it can outlive the object after a detach.
  worker_ = std::thread(&EventQueue::run, state_, std::move(handler), log_);
}

EventQueue::~EventQueue() { Stop(); }

void EventQueue::Push(pellix::events::Event event) {
  std::unique_lock lock(state_->mu);
  if (!state_->stopped && state_->queue.size() >= capacity_) {
    if (!state_->stalled) {
      state_->stalled = true;
      log_.Warn("event queue full: the client waits for the channel's handler",
                {{"capacity", static_cast<uint64_t>(capacity_)}, {"type", event.TypeName()}});
    }
    state_->changed.wait(lock, [&] { return state_->stopped || state_->queue.size() < capacity_; });
  }
  if (state_->stopped) {
    lock.unlock();
    log_.Warn("event not handled: channel closed", {{"type", event.TypeName()}});
    return;
  }
  state_->queue.push_back(std::move(event));
  // Producers and the worker wait on the same condition variable, so waking just one thread could
  // pick one that cannot proceed.
  state_->changed.notify_all();
}

void EventQueue::Stop() {
  size_t dropped = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->stopped = true;
      dropped = state_->queue.size();
      state_->queue.clear();
    }
    state_->changed.notify_all();
  }
  if (dropped > 0) log_.Warn("events not handled: channel closed", {{"count", static_cast<uint64_t>(dropped)}});
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();  // it holds the state and ends right after the handler returns
  } else {
    worker_.join();
  }
}

size_t EventQueue::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

void EventQueue::run(std::shared_ptr<State> state, Handler handler, base::log::Logger log) {
  for (;;) {
    std::optional<pellix::events::Event> event;
    {
      std::unique_lock lock(state->mu);
      state->changed.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
      if (state->stopped) return;
      event.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
      // The flag is cleared only when the queue is empty, not at the first free slot, so a queue
      // hovering around full does not warn again and again.
      if (state->queue.empty()) state->stalled = false;
      state->changed.notify_all();
    }
    // An exception leaving a thread's function would end the process; caught here, it costs one
    // event and the loop goes on.
    try {
      handler(*event);
    } catch (const std::exception& e) {
      log.Error("event handler panicked", {{"type", event->TypeName()}, {"panic", e.what()}});
    } catch (...) {
      log.Error("event handler panicked", {{"type", event->TypeName()}});
    }
  }
}

}  // namespace tolm::gateway::channel::whatsapp
