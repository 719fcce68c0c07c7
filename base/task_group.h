// Threads that share one context and are cancelled and joined together.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  // The group's context is a child of `parent`: it ends with the parent or at Stop.
  explicit TaskGroup(const Context& parent = Context::Background());
  // Stops.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread with the group's context. An exception escaping fn is logged through the default logger
  // (message "task panicked", attributes task and panic) and ends only that task. False, and nothing started, once
  // Stop has begun.
  bool Go(std::string name, std::function<void(const Context&)> fn);

  // Ends the group's context and joins every task. Safe to call more than once and from one of the group's own tasks
  // (that task is left to finish on its own).
  void Stop();
  // Joins every task started so far (and any they start), without ending the context.
  void Wait();

  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::vector<Task> TakeTasks();
  static void JoinAll(std::vector<Task>& tasks);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<Task> tasks_;
  bool stopping_ = false;
};

}  // namespace base
