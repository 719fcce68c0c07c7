// The client's events of one channel, handled in arrival order on a worker of the channel's own, so that mapping,
// media downloads and saves never hold up the client's node handling.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/logger.h"
#include "pellix/types/events/event.h"

namespace tolm::gateway::channel::whatsapp {

class EventQueue {
 public:
  using Handler = std::function<void(const pellix::events::Event&)>;

  static constexpr size_t kDefaultCapacity = 1024;

  // Starts the worker. `log` carries the channel's attributes.
  EventQueue(Handler handler, base::log::Logger log, size_t capacity = kDefaultCapacity);
  // Stop.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues the event behind the ones before it. A full queue makes the caller wait for room (with one warning per
  // stall) rather than lose the event. After Stop the event is not handled, and that is logged.
  void Push(pellix::events::Event event);

  // Ends the worker once the event in hand is handled; events still queued are dropped with one warning. Called on
  // the worker itself (the handler let go of the queue's owner), the worker is left to end by itself.
  void Stop();

  // Events queued and not yet taken by the worker.
  size_t Pending() const;

 private:
  struct State {
    mutable std::mutex mu;  // guards queue, stopped, stalled
    std::condition_variable changed;
    std::deque<pellix::events::Event> queue;
    bool stopped = false;
    bool stalled = false;  // a producer waited since the queue was last drained
  };

  static void run(std::shared_ptr<State> state, Handler handler, base::log::Logger log);

  const std::shared_ptr<State> state_;
  const size_t capacity_;
  const base::log::Logger log_;
  std::thread worker_;
};

}  // namespace tolm::gateway::channel::whatsapp
