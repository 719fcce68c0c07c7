#include "base/task_group.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/log/logger.h"
#include "base/programming_error.h"

namespace base {

namespace {

void LogPanic(std::string_view task, std::exception_ptr panic) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::Default().Error("task panicked", {{"task", std::string(task)}, {"panic", what}});
}

}  // namespace

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(parent, LogPanic) {}

TaskGroup::TaskGroup(const Context& parent, PanicHandler on_panic)
    : on_panic_(std::make_shared<const PanicHandler>(on_panic ? std::move(on_panic) : PanicHandler(LogPanic))) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::TaskGroup(const Context& parent, Uncaught) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  CheckNotOwnTask("destroyed");
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();
  JoinTasks(/*destroying=*/true);
}

bool TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::vector<std::jthread> done;  // joined outside the lock
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Finished threads are reaped here, so a long-lived group does not keep one per task ever started.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->joining && it->finished->load(std::memory_order_acquire)) {
      done.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::string name_copy = name;
  std::jthread thread([ctx = ctx_, name = std::move(name), fn = std::move(fn), finished,
                       on_panic = on_panic_]() mutable {
    if (!on_panic) {
      fn(ctx);  // no handler anywhere above: an escaping exception ends the process where it was thrown
    } else {
      try {
        fn(ctx);
      } catch (...) {
        (*on_panic)(name, std::current_exception());
      }
    }
    // What fn holds is released before the task counts as finished: whoever waited for it may rely on that.
    fn = nullptr;
    ctx = Context();
    finished->store(true, std::memory_order_release);
  });
  auto id = thread.get_id();
  tasks_.push_back(Task{.thread = std::move(thread), .id = id, .name = name_copy, .finished = std::move(finished)});
  return true;
}

void TaskGroup::Stop() {
  CheckNotOwnTask("stopped");
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();
  JoinTasks(/*destroying=*/false);
}

void TaskGroup::CheckNotOwnTask(std::string_view what) {
  const auto self_id = std::this_thread::get_id();
  std::string task;
  {
    std::lock_guard lock(mu_);
    auto self = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.id == self_id; });
    if (self == tasks_.end()) return;
    task = self->name;
  }
  base::ProgrammingError("task group " + std::string(what) + " from its own task \"" + task + "\"");
}

void TaskGroup::Wait() { JoinTasks(/*destroying=*/false); }

void TaskGroup::JoinTasks(bool destroying) {
  std::unique_lock lock(mu_);
  const auto self_id = std::this_thread::get_id();
  auto self = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.id == self_id; });
  const bool on_task = self != tasks_.end();
  if (on_task) {
    self->awaiting = true;
    joined_.notify_all();  // others re-check whom they wait for
  }
  // A task never waits for itself, nor (unless the group is going away) for a task that waits for the group too.
  auto waits_for = [&](const Task& t) {
    if (on_task && &t == &*self) return false;
    return destroying || !on_task || !t.awaiting;
  };
  for (;;) {
    auto next = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return waits_for(t) && !t.joining; });
    if (next != tasks_.end()) {
      next->joining = true;
      lock.unlock();
      next->thread.join();
      lock.lock();
      tasks_.erase(next);
      joined_.notify_all();
      continue;
    }
    // What is left is being joined by other threads (or is not ours to wait for).
    if (std::none_of(tasks_.begin(), tasks_.end(), waits_for)) break;
    joined_.wait(lock);
  }
  if (!on_task) return;
  if (destroying && !self->joining) {
    self->thread.detach();  // it returns right after: the destructor is the last thing it does with the group
    tasks_.erase(self);
  } else {
    self->awaiting = false;
  }
}

}  // namespace base
