#include "pellix/media/hash_worker.h"

#include <chrono>

namespace pellix::media {

namespace {

constexpr size_t kWakeBytes = 128 * 1024;
// How long a thread out of pieces looks for the next before it sleeps: longer than a producer takes between pieces
// of a transfer, so that a thread keeps up with one instead of sleeping between its pieces. A waiter looks as long
// for the piece in hand to end, which takes about as long.
constexpr auto kSpin = std::chrono::microseconds(50);

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

PieceWorker::PieceWorker(std::function<void(ByteView)> take, WorkerPlace place)
    : s_(std::make_shared<State>(std::move(take))), threaded_(place.threaded) {
  if (!threaded_) return;
  // A pool that refuses the task (it is stopping) leaves every piece to the waiting caller.
  if (place.pool != nullptr) {
    (void)place.pool->Post([s = s_] { Run(s); });
  } else {
    thread_ = std::thread([s = s_] { Run(s); });
  }
}

PieceWorker::~PieceWorker() {
  {
    std::unique_lock lock(s_->mu);
    s_->stop = true;
    s_->changed.notify_all();
    // The piece in hand reads the caller's bytes and state, which go once this returns.
    s_->changed.wait(lock, [&] { return !s_->busy; });
  }
  if (thread_.joinable()) thread_.join();
}

uint64_t PieceWorker::Add(ByteView piece) {
  if (!threaded_) {
    s_->take(piece);
    return ++added_;
  }
  bool wake;
  {
    std::lock_guard lock(s_->mu);
    s_->queue.push_back(piece);
    s_->queued.store(s_->queue.size(), std::memory_order_release);
    s_->unwoken += piece.size();
    wake = s_->unwoken >= kWakeBytes;
    if (wake) s_->unwoken = 0;
  }
  if (wake) s_->changed.notify_all();
  return ++added_;
}

void PieceWorker::Kick() {
  if (!threaded_) return;
  {
    std::lock_guard lock(s_->mu);
    if (s_->unwoken == 0) return;
    s_->unwoken = 0;
  }
  s_->changed.notify_all();
}

void PieceWorker::TakeFront(State& s, std::unique_lock<std::mutex>& lock) {
  s.busy = true;
  const ByteView piece = s.queue.front();
  lock.unlock();
  s.take(piece);
  lock.lock();
  s.queue.pop_front();
  s.queued.store(s.queue.size(), std::memory_order_release);
  s.done.fetch_add(1, std::memory_order_release);
  s.busy = false;
  s.changed.notify_all();
}

void PieceWorker::Wait(uint64_t n) {
  if (!threaded_) return;
  std::unique_lock lock(s_->mu);
  uint64_t looked_at = UINT64_MAX;  // how many pieces were done when this waiter last looked for the next to end
  while (s_->done < n) {
    if (!s_->busy && !s_->queue.empty()) {
      TakeFront(*s_, lock);
      continue;
    }
    // The thread is at a piece, which most often ends sooner than a sleeping waiter would wake.
    const uint64_t seen = s_->done;
    if (seen != looked_at) {
      looked_at = seen;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (s_->done.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) Relax();
      lock.lock();
      continue;
    }
    s_->changed.wait(lock);
  }
}

void PieceWorker::Run(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->stop) return;
    if (!s->busy && !s->queue.empty()) {
      TakeFront(*s, lock);
      continue;
    }
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (s->queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) Relax();
    lock.lock();
    s->changed.wait(lock, [&] { return s->stop || (!s->busy && !s->queue.empty()); });
  }
}

}  // namespace pellix::media
