// A small, bounded pool of threads for short tasks, and a strand that runs its tasks one at a time, in order, on it.
// A burst of work queues up instead of starting a thread per task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Runs fn; an exception escaping it is logged through the default logger (message "task panicked") and goes no
// further. For the entry points of worker threads.
void RunCatching(std::function<void()>& fn);

class Executor {
 public:
  struct Options {
    // Threads are started on demand, up to this many.
    size_t max_threads = 4;
    // A thread that found nothing to do for this long ends; zero keeps threads until Stop.
    std::chrono::milliseconds idle_timeout{30'000};
  };

  explicit Executor(Options options);
  Executor() : Executor(Options{}) {}
  // Stops (see Stop).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues fn; tasks start in the order they were posted. False, and fn is dropped, once Stop has begun. An exception
  // escaping fn is logged through the default logger (message "task panicked") and ends only that task.
  bool Post(std::function<void()> fn);

  // Refuses further tasks, drops the queued ones and waits for the running ones. Called by the owner, once. When it
  // runs on one of the executor's own threads (the owner went away inside a task), that thread is not waited for: it
  // ends by itself right after its task and touches nothing of the executor but the shared state it keeps alive.
  void Stop();

  // Threads started and not yet ended.
  size_t Threads() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable work;  // a task was queued, or Stop began
    // All guarded by mu:
    std::deque<std::function<void()>> queue;
    std::map<std::thread::id, std::thread> threads;  // running threads
    std::vector<std::thread> ended;                  // threads that left their loop, still to be joined
    size_t idle = 0;                                 // threads waiting for work
    bool stopped = false;
    Options options;
  };
  static void Loop(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

// Runs its tasks one at a time, in the order they were posted, on an executor's threads. The executor must outlive
// the strand. Destroying the strand drops the tasks not yet started; a task that is running finishes.
class Strand {
 public:
  explicit Strand(Executor& executor);
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // False, and fn is dropped, when the executor refuses work or the strand is being destroyed.
  bool Post(std::function<void()> fn);

 private:
  struct State {
    std::mutex mu;
    // Guarded by mu:
    std::deque<std::function<void()>> queue;
    bool running = false;  // a drain task is queued or running on the executor
    bool closed = false;
  };
  static void Drain(const std::shared_ptr<State>& s);

  Executor& executor_;
  std::shared_ptr<State> s_;
};

}  // namespace base
