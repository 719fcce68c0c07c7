#include "gateway/core/pkg/httpserver/worker_pool.h"

#include <algorithm>

namespace tolm::gateway::core::httpserver {

WorkerPool::WorkerPool(size_t max_threads, size_t keep_idle, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads), keep_idle_(keep_idle), idle_time_(idle_time) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Join the threads that left on their own, so their handles do not pile up.
  for (std::thread::id id : finished_) {
    auto it = std::ranges::find_if(threads_, [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || running_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  ++running_;
  threads_.emplace_back([this] { Loop(); });
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, idle_time_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke && idle_ >= keep_idle_) break;  // enough others wait: this one leaves
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --running_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace tolm::gateway::core::httpserver
