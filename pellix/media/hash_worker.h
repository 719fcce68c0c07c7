// Hashes computed on a thread of their own beside the caller's work: a blob needs two SHA-256 and an HMAC over its
// bytes, and each would otherwise cost as much time as the cipher on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/executor.h"
#include "pellix/media/hashing.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

// Inputs from this size on are worth a hashing thread.
inline constexpr size_t kThreadedHashFrom = 256 * 1024;

// Where a worker takes its pieces: at once on the adding thread (for small inputs, where a thread costs more than it
// saves), or on a thread of `pool` when one is given, else on a thread of the worker's own. Starting and ending a
// thread costs about as much as hashing a few hundred kilobytes, so callers that work often keep a pool.
struct WorkerPlace {
  bool threaded = true;
  base::Executor* pool = nullptr;
};

// Hands pieces, in order, to a function on a thread. A thread out of pieces looks for more a moment before it sleeps,
// and a caller that waits takes the queued pieces itself while the thread is not at one, and looks a moment for the
// piece in hand to end before it sleeps: a sleeping thread takes about as long to wake as hashing a few pieces.
class PieceWorker {
 public:
  PieceWorker(std::function<void(ByteView)> take, WorkerPlace place);
  explicit PieceWorker(std::function<void(ByteView)> take, bool own_thread = true)
      : PieceWorker(std::move(take), WorkerPlace{.threaded = own_thread}) {}
  PieceWorker(const PieceWorker&) = delete;
  PieceWorker& operator=(const PieceWorker&) = delete;
  // Drops what is not handed over yet, waits for the piece being handed over and ends the thread.
  ~PieceWorker();

  // Queues a piece; returns its number, counted from 1. The caller keeps the bytes unchanged until Wait shows the
  // piece done. An idle thread is woken only once enough bytes wait for it (or when the caller waits): a wake costs
  // about as much as hashing a small piece.
  uint64_t Add(ByteView piece);
  // Wakes the thread for the pieces queued so far, however few: a caller about to wait for several workers kicks them
  // all first, so that they work through their last pieces at the same time.
  void Kick();
  // Blocks until every piece up to number `n` is done.
  void Wait(uint64_t n);
  // Blocks until every piece added is done.
  void WaitAll() { Wait(added_); }
  // The number of pieces added so far.
  uint64_t Added() const { return added_; }

 private:
  struct State {
    explicit State(std::function<void(ByteView)> t) : take(std::move(t)) {}
    const std::function<void(ByteView)> take;  // called by one thread at a time: whoever set `busy`
    std::mutex mu;  // guards everything below
    std::condition_variable changed;
    std::deque<ByteView> queue;
    std::atomic<size_t> queued{0};  // queue's size, also read without the lock by a thread spinning for work
    size_t unwoken = 0;  // bytes queued since the thread was last woken
    std::atomic<uint64_t> done{0};  // also read without the lock by a waiter spinning for its piece
    bool busy = false;  // a piece is being handed over
    bool stop = false;
  };
  // Hands the front piece over with the lock released; the caller saw it there and `busy` unset.
  static void TakeFront(State& s, std::unique_lock<std::mutex>& lock);
  static void Run(const std::shared_ptr<State>& s);

  // Shared with the pool's task, which may start after the worker is gone and then ends at once.
  std::shared_ptr<State> s_;
  const bool threaded_;
  // Touched by one adding thread at a time: a worker whose pieces add to this one may be taken by its own thread or
  // by a waiting caller, but never by both at once.
  uint64_t added_ = 0;
  std::thread thread_;  // the worker's own, when it has no pool; last, so that it starts after everything it uses
};

// A SHA-256 taken by a PieceWorker.
class HashWorker {
 public:
  explicit HashWorker(WorkerPlace place) : worker_([this](ByteView p) { hash_.Update(p); }, place) {}
  explicit HashWorker(bool own_thread = true) : HashWorker(WorkerPlace{.threaded = own_thread}) {}

  uint64_t Add(ByteView piece) { return worker_.Add(piece); }
  void Kick() { worker_.Kick(); }
  void Wait(uint64_t n) { worker_.Wait(n); }
  uint64_t Added() const { return worker_.Added(); }
  // Waits for every piece; the digest (the worker is spent afterwards).
  Bytes Sum() {
    worker_.WaitAll();
    return hash_.Sum();
  }

 private:
  Sha256 hash_;  // the worker's until Sum, which reads it once the worker is done with every piece
  PieceWorker worker_;  // after the hash it feeds, so that its thread ends first
};

}  // namespace pellix::media
