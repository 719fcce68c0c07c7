// Hashes computed on a thread of their own beside the caller's work: a blob needs two SHA-256 and an HMAC over its
// bytes, and each would otherwise cost as much time as the cipher on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "pellix/media/hashing.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

// Inputs from this size on are worth a hashing thread.
inline constexpr size_t kThreadedHashFrom = 256 * 1024;

// Hands pieces, in order, to a function on a thread of its own.
class PieceWorker {
 public:
  // Without a thread of its own (for small inputs, where starting one costs more than it saves), Add hands the piece
  // over at once on the caller's thread.
  explicit PieceWorker(std::function<void(ByteView)> take, bool own_thread = true);
  PieceWorker(const PieceWorker&) = delete;
  PieceWorker& operator=(const PieceWorker&) = delete;
  // Drops what is not handed over yet and ends the thread.
  ~PieceWorker();

  // Queues a piece; returns its number, counted from 1. The caller keeps the bytes unchanged until Wait shows the
  // piece done. An idle thread is woken only once enough bytes wait for it (or when the caller waits): a wake costs
  // about as much as hashing a small piece.
  uint64_t Add(ByteView piece);
  // Blocks until every piece up to number `n` is done.
  void Wait(uint64_t n);
  // Blocks until every piece added is done.
  void WaitAll();
  // The number of pieces added so far.
  uint64_t Added() const { return added_; }

 private:
  void Run();

  static constexpr size_t kWakeBytes = 128 * 1024;

  std::function<void(ByteView)> take_;  // called by the thread only, or inline without one
  std::mutex mu_;  // guards queue_, unwoken_, done_ and stop_ (added_ is written by the adding thread alone, under it)
  std::condition_variable changed_;
  std::deque<ByteView> queue_;
  uint64_t added_ = 0;
  size_t unwoken_ = 0;  // bytes queued since the thread was last woken
  uint64_t done_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last, so that it starts after everything it uses; not joinable without a thread
};

// A SHA-256 taken by a PieceWorker.
class HashWorker {
 public:
  explicit HashWorker(bool own_thread = true) : worker_([this](ByteView p) { hash_.Update(p); }, own_thread) {}

  uint64_t Add(ByteView piece) { return worker_.Add(piece); }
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
