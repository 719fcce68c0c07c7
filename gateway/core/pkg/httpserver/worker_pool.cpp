#include "gateway/core/pkg/httpserver/worker_pool.h"

#include <algorithm>

namespace tolm::gateway::core::httpserver {

WorkerPool::WorkerPool(size_t max_threads, size_t keep_idle, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads), keep_idle_(keep_idle), idle_time_(idle_time) {}

WorkerPool::~WorkerPool() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.release();  // no task: it stops
    idle_.clear();
  }
  // Busy threads run the queue dry before they stop; nothing posts any more, so the list no longer changes.
  for (auto& w : workers_) w->thread.join();
}

void WorkerPool::JoinFinished() {
  for (Worker* w : finished_) {
    w->thread.join();
    workers_.remove_if([w](const std::unique_ptr<Worker>& p) { return p.get() == w; });
  }
  finished_.clear();
}

void WorkerPool::Post(std::function<void()> task) {
  Worker* handed = nullptr;
  {
    std::lock_guard lock(mu_);
    JoinFinished();
    if (!idle_.empty()) {
      handed = idle_.back();
      idle_.pop_back();
      handed->task = std::move(task);
    } else if (workers_.size() < max_threads_) {
      auto w = std::make_unique<Worker>();
      w->task = std::move(task);
      Worker* raw = w.get();
      workers_.push_back(std::move(w));
      raw->thread = std::thread([this, raw] { Loop(raw); });
      return;
    } else {
      queue_.push_back(std::move(task));
      return;
    }
  }
  handed->wake.release();
}

void WorkerPool::Loop(Worker* self) {
  // A new thread starts with its first task already handed to it.
  std::function<void()> task = std::move(self->task);
  while (true) {
    if (task) {
      task();
      task = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(self);
    }
    if (self->wake.try_acquire_for(idle_time_)) {
      task = std::move(self->task);  // the poster wrote it before its release
      if (!task) return;             // woken to stop
      continue;
    }
    std::unique_lock lock(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), self);
    if (it == idle_.end()) {
      // A task (or the stop) was handed over just as the wait ended: take it.
      lock.unlock();
      self->wake.acquire();
      task = std::move(self->task);
      if (!task) return;
      continue;
    }
    if (idle_.size() > keep_idle_) {
      idle_.erase(it);  // enough others wait: this one leaves
      finished_.push_back(self);
      return;
    }
    idle_.erase(it);  // stays: waits again
  }
}

}  // namespace tolm::gateway::core::httpserver
