#include "base/task_group.h"

#include <exception>

#include "base/log/logger.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::vector<Task> done;  // joined outside the lock
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Finished threads are reaped here, so a long-lived group does not keep one per task ever started.
  std::erase_if(tasks_, [&](Task& t) {
    if (!t.finished->load(std::memory_order_acquire)) return false;
    done.push_back(std::move(t));
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([ctx = ctx_, name = std::move(name), fn = std::move(fn), finished] {
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      log::Default().Error("task panicked", {{"task", name}, {"panic", e.what()}});
    } catch (...) {
      log::Default().Error("task panicked", {{"task", name}, {"panic", "unknown exception"}});
    }
    finished->store(true, std::memory_order_release);
  });
  tasks_.push_back(Task{std::move(thread), std::move(finished)});
  return true;
}

std::vector<TaskGroup::Task> TaskGroup::TakeTasks() {
  std::lock_guard lock(mu_);
  return std::exchange(tasks_, {});
}

void TaskGroup::JoinAll(std::vector<Task>& tasks) {
  for (auto& t : tasks) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // stopping from inside a task: it returns right after
    } else {
      t.thread.join();
    }
  }
}

void TaskGroup::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();
  auto tasks = TakeTasks();
  JoinAll(tasks);
}

void TaskGroup::Wait() {
  for (;;) {
    auto tasks = TakeTasks();
    if (tasks.empty()) return;
    JoinAll(tasks);
  }
}

}  // namespace base
