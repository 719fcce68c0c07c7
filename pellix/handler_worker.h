// Runs node handlers one at a time on one long-lived thread, so a burst of nodes starts no thread per node. A handler
// that the caller stops waiting for (it overstayed, or its connection ended) is left to finish on its thread, which
// then ends; the next handler gets a fresh thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pellix {

class HandlerWorker {
 public:
  HandlerWorker() = default;
  // Drops what has not started and joins every thread it started, but the calling one (when the owner goes away
  // inside a handler, that thread ends by itself right after it).
  ~HandlerWorker();
  // The same, earlier; later handlers are dropped. Safe to call again.
  void Stop();
  HandlerWorker(const HandlerWorker&) = delete;
  HandlerWorker& operator=(const HandlerWorker&) = delete;

  // Queues fn behind what runs now.
  void Run(std::function<void()> fn);
  // Leaves the running handler to finish alone; later ones run on a fresh thread.
  void Abandon();

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu:
    std::deque<std::function<void()>> jobs;
    bool retiring = false;  // end once idle
    bool stopped = false;   // end now, dropping what has not started
    bool ended = false;
  };
  struct Thread {
    std::shared_ptr<Lane> lane;
    std::thread thread;
  };
  static void Loop(const std::shared_ptr<Lane>& lane);

  std::mutex mu_;
  // Guarded by mu_:
  std::optional<Thread> current_;
  std::vector<Thread> retired_;
  bool stopped_ = false;
};

}  // namespace pellix
