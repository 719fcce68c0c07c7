// Threads that share one context and are cancelled and joined together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  // Told of an exception that escaped a task, on that task's thread, while the exception is being handled. What it
  // throws ends the process.
  using PanicHandler = std::function<void(std::string_view task, std::exception_ptr panic)>;

  // For a process in which such an exception is fatal: nothing catches it, so the process ends right at the throw
  // and the terminate handler still sees the frames that threw (none of them is unwound first).
  struct Uncaught {};
  static constexpr Uncaught kUncaught{};

  // The group's context is a child of `parent`: it ends with the parent or at Stop. Without a handler, an escaping
  // exception is logged through the default logger (message "task panicked", attributes task and panic).
  explicit TaskGroup(const Context& parent = Context::Background());
  TaskGroup(const Context& parent, PanicHandler on_panic);
  TaskGroup(const Context& parent, Uncaught);
  // Stops, and returns once every task has finished. Running it on one of the group's own tasks (the group's last
  // owner let go of it there) is a programming error (base/programming_error.h); where that returns, the task is
  // left to finish on its own.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread with the group's context. An exception escaping fn goes to the panic handler and, if the
  // handler returns, ends only that task. False, and nothing started, once Stop has begun.
  bool Go(std::string name, std::function<void(const Context&)> fn);

  // Ends the group's context and joins every task. Safe to call more than once and from several threads at once
  // (each returns once the tasks have finished). From one of the group's own tasks it is a programming error: the
  // owner of a group stops it from outside, or the task goes on inside an owner that is going away. Where the
  // report returns, the task does not wait for itself, nor for tasks that are themselves inside Stop or Wait (they
  // would wait for it too); the destructor joins those.
  void Stop();
  // Joins every task started so far (and any they start), without ending the context. From a task, as for Stop.
  void Wait();

  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::jthread thread;
    std::thread::id id;  // kept apart: `thread` changes while it is joined outside the lock
    std::string name;
    std::shared_ptr<std::atomic<bool>> finished;
    bool joining = false;   // some thread is joining it
    bool awaiting = false;  // the task itself is inside Stop or Wait
  };

  // Joins the tasks the calling thread may wait for (see Stop). `destroying`: the group goes away after this, so
  // every other task is joined, and the calling task (if it is one) is detached.
  void JoinTasks(bool destroying);
  // Reports a stop or destruction (`what`) that runs on one of the group's own tasks.
  void CheckNotOwnTask(std::string_view what);

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<const PanicHandler> on_panic_;  // shared with the tasks, which may outlive a destroyed group; null: Uncaught
  std::mutex mu_;  // guards tasks_ and stopping_
  std::condition_variable joined_;  // a task left the list
  std::list<Task> tasks_;           // a list: entries stay put while their thread is joined outside the lock
  bool stopping_ = false;
};

}  // namespace base
