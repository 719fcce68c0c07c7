// Threads for handlers that may block (database work, long-lived streams), kept off the I/O threads. Grows on
// demand up to a cap, keeps a few idle threads and lets the rest go after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace tolm::gateway::core::httpserver {

// A task goes straight to an idle thread, which alone is woken for it: the poster and the woken thread never wait
// for each other's lock, and no other thread wakes.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads, size_t keep_idle = 8,
                      std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the task to an idle thread, else starts one when the cap allows, else queues it. Tasks must not throw.
  void Post(std::function<void()> task);

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    std::function<void()> task;  // handed over with wake; empty on a wake to stop
    std::thread thread;
  };

  void Loop(Worker* self);
  void JoinFinished();

  const size_t max_threads_;
  const size_t keep_idle_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_: tasks waiting for a thread
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_: every thread not yet joined
  std::vector<Worker*> idle_;  // guarded by mu_: threads waiting on their semaphore with no task handed to them
  std::vector<Worker*> finished_;  // guarded by mu_: threads that left on their own, to be joined
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace tolm::gateway::core::httpserver
