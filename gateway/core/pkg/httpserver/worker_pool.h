// Threads for handlers that may block (database work, long-lived streams), kept off the I/O threads. Grows on
// demand up to a cap, keeps a few idle threads and lets the rest go after a while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm::gateway::core::httpserver {

// A task goes straight to an idle thread, which alone is woken for it: the poster and the woken thread never wait
// for each other's lock, and no other thread wakes.
//
// Waking a sleeping thread costs the poster (an I/O thread) a system call and an inter-processor wake-up, which
// under load was a fifth of the I/O threads' time. So a thread that runs out of work first watches for a task for
// a short while (`spin_time`, at most `max_spinning` threads at once) before it sleeps; a task handed to such a
// thread needs no system call on either side.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads, size_t keep_idle = 8,
                      std::chrono::milliseconds idle_time = std::chrono::seconds(30), size_t max_spinning = 2,
                      std::chrono::microseconds spin_time = std::chrono::microseconds(50));
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the task to an idle thread, else starts one when the cap allows, else queues it. Tasks must not throw.
  void Post(std::function<void()> task);

 private:
  // The wake is a condition variable rather than a semaphore: libstdc++'s timed semaphore wait spins on
  // sched_yield before it sleeps, and with many idle threads that spinning took the processors from the I/O threads.
  struct Worker {
    void Wake();
    // True when woken within `for_time`.
    bool WaitFor(std::chrono::milliseconds for_time);
    void Wait();
    // Watches `handed` for up to `for_time`; true (and `handed` cleared) when a task or the stop came.
    bool SpinFor(std::chrono::microseconds for_time);

    std::mutex mu;
    std::condition_variable cv;  // signalled with woken set
    bool woken = false;  // guarded by mu
    // Set by the poster (after writing `task`) that hands work to this thread while it spins.
    std::atomic<bool> handed{false};
    std::function<void()> task;  // handed over by the waker before Wake or `handed`; empty to stop
    std::thread thread;
  };

  void Loop(Worker* self);
  void JoinFinished();

  const size_t max_threads_;
  const size_t keep_idle_;
  const std::chrono::milliseconds idle_time_;
  const size_t max_spinning_;
  const std::chrono::microseconds spin_time_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_: tasks waiting for a thread
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_: every thread not yet joined
  std::vector<Worker*> spinning_;  // guarded by mu_: threads watching their `handed` flag, no task handed yet
  std::vector<Worker*> idle_;  // guarded by mu_: threads waiting on their condition variable with no task handed
  std::vector<Worker*> finished_;  // guarded by mu_: threads that left on their own, to be joined
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace tolm::gateway::core::httpserver
