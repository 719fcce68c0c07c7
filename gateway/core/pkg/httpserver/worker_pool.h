// Threads for handlers that may block (database work, long-lived streams), kept off the I/O threads. Grows on
// demand up to a cap, keeps a few idle threads and lets the rest go after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm::gateway::core::httpserver {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads, size_t keep_idle = 8,
                      std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; a thread starts for it when none is idle and the cap allows. Tasks must not throw.
  void Post(std::function<void()> task);

 private:
  void Loop();

  const size_t max_threads_;
  const size_t keep_idle_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that left on their own, to be joined
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tolm::gateway::core::httpserver
