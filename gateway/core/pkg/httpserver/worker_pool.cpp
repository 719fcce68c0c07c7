#include "gateway/core/pkg/httpserver/worker_pool.h"

#include <algorithm>

namespace tolm::gateway::core::httpserver {

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void WorkerPool::Worker::Wake() {
  {
    std::lock_guard lock(mu);
    woken = true;
  }
  cv.notify_one();
}

bool WorkerPool::Worker::WaitFor(std::chrono::milliseconds for_time) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, for_time, [&] { return woken; })) return false;
  woken = false;
  return true;
}

void WorkerPool::Worker::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return woken; });
  woken = false;
}

bool WorkerPool::Worker::SpinFor(std::chrono::microseconds for_time) {
  const auto until = std::chrono::steady_clock::now() + for_time;
  while (true) {
    // The clock is read once every few dozen looks: a look is a few nanoseconds, a clock read several times that.
    for (int i = 0; i < 64; ++i) {
      if (handed.load(std::memory_order_acquire)) {
        handed.store(false, std::memory_order_relaxed);
        return true;
      }
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

WorkerPool::WorkerPool(size_t max_threads, size_t keep_idle, std::chrono::milliseconds idle_time,
                       size_t max_spinning, std::chrono::microseconds spin_time)
    : max_threads_(max_threads),
      keep_idle_(keep_idle),
      idle_time_(idle_time),
      max_spinning_(max_spinning),
      spin_time_(spin_time) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : spinning_) w->handed.store(true, std::memory_order_release);  // no task: it stops
    spinning_.clear();
    for (Worker* w : idle_) w->Wake();  // no task: it stops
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
    if (!spinning_.empty()) {
      Worker* w = spinning_.back();
      spinning_.pop_back();
      w->task = std::move(task);
      w->handed.store(true, std::memory_order_release);
      return;
    }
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
  handed->Wake();
}

void WorkerPool::Loop(Worker* self) {
  // A new thread starts with its first task already handed to it.
  std::function<void()> task = std::move(self->task);
  while (true) {
    if (task) {
      task();
      task = nullptr;
    }
    bool spin = false;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stopping_) return;
      spin = spinning_.size() < max_spinning_;
      if (spin) {
        spinning_.push_back(self);
      } else {
        idle_.push_back(self);
      }
    }
    if (spin) {
      if (!self->SpinFor(spin_time_)) {
        std::lock_guard lock(mu_);
        auto it = std::find(spinning_.begin(), spinning_.end(), self);
        if (it != spinning_.end()) {
          spinning_.erase(it);
          idle_.push_back(self);  // nothing came: sleeps like any idle thread
          spin = false;
        } else {
          // Handed over just as the watch ended, under the lock held now: the flag is already set.
          self->handed.store(false, std::memory_order_relaxed);
        }
      }
      if (spin) {
        task = std::move(self->task);  // the poster wrote it before setting `handed`
        if (!task) return;             // told to stop
        continue;
      }
    }
    if (self->WaitFor(idle_time_)) {
      task = std::move(self->task);  // the poster wrote it before its wake
      if (!task) return;             // woken to stop
      continue;
    }
    std::unique_lock lock(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), self);
    if (it == idle_.end()) {
      // A task (or the stop) was handed over just as the wait ended: take it.
      lock.unlock();
      self->Wait();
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
