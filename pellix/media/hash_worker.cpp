#include "pellix/media/hash_worker.h"

namespace pellix::media {

PieceWorker::PieceWorker(std::function<void(ByteView)> take, bool own_thread) : take_(std::move(take)) {
  if (own_thread) thread_ = std::thread([this] { Run(); });
}

PieceWorker::~PieceWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t PieceWorker::Add(ByteView piece) {
  if (!thread_.joinable()) {
    take_(piece);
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

void PieceWorker::Wait(uint64_t n) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mu_);
  if (done_ >= n) return;
  // What is waited for may sit unwoken in the queue.
  unwoken_ = 0;
  changed_.notify_all();
  changed_.wait(lock, [&] { return done_ >= n; });
}

void PieceWorker::WaitAll() {
  if (!thread_.joinable()) return;
  uint64_t all;
  {
    std::lock_guard lock(mu_);
    all = added_;
  }
  Wait(all);
}

void PieceWorker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    ByteView piece = queue_.front();
    lock.unlock();
    take_(piece);
    lock.lock();
    queue_.pop_front();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace pellix::media
