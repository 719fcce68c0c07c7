#include "pellix/media/hash_worker.h"

namespace pellix::media {

HashWorker::HashWorker(bool own_thread) {
  if (own_thread) thread_ = std::thread([this] { Run(); });
}

HashWorker::~HashWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t HashWorker::Add(ByteView piece) {
  if (!thread_.joinable()) {
    hash_.Update(piece);
    return ++added_;
  }
  uint64_t n;
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(piece);
    n = ++added_;
    unwoken_ += piece.size();
    wake = unwoken_ >= kWakeBytes;
    if (wake) unwoken_ = 0;
  }
  if (wake) changed_.notify_all();
  return n;
}

void HashWorker::Wait(uint64_t n) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mu_);
  if (done_ >= n) return;
  // What is waited for may sit unwoken in the queue.
  unwoken_ = 0;
  changed_.notify_all();
  changed_.wait(lock, [&] { return done_ >= n; });
}

Bytes HashWorker::Sum() {
  if (!thread_.joinable()) return hash_.Sum();
  uint64_t all;
  {
    std::lock_guard lock(mu_);
    all = added_;
  }
  Wait(all);
  return hash_.Sum();
}

void HashWorker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    ByteView piece = queue_.front();
    lock.unlock();
    hash_.Update(piece);
    lock.lock();
    queue_.pop_front();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace pellix::media
