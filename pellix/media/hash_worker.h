// Inputs from this size on are worth a hashing thread.
inline constexpr size_t kThreadedHashFrom = 256 * 1024;

// A SHA-256 computed on a thread of its own beside the caller's work: a blob needs two hashes over its bytes beyond
// the MAC, and each would otherwise cost as much time as the cipher on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "pellix/media/hashing.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

class HashWorker {
 public:
  // Without a thread of its own (for small inputs, where starting one costs more than it saves), Add hashes at once
  // on the caller's thread.
  explicit HashWorker(bool own_thread = true);
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;
  // Drops what is not hashed yet and ends the thread.
  ~HashWorker();

  // Queues a piece, hashed after those before it; returns its number, counted from 1. The caller keeps the bytes
  // unchanged until Wait shows the piece done. An idle thread is woken only once enough bytes wait for it (or when
  // the caller waits): a wake costs about as much as hashing a small piece.
  uint64_t Add(ByteView piece);
  // Blocks until every piece up to number `n` is hashed.
  void Wait(uint64_t n);
  // Waits for every piece; the digest (the worker is spent afterwards).
  Bytes Sum();

 private:
  void Run();

  Sha256 hash_;  // the thread's until Sum, which reads it after the thread is done with every piece
  static constexpr size_t kWakeBytes = 128 * 1024;

  std::mutex mu_;  // guards queue_, added_, unwoken_, done_ and stop_
  std::condition_variable changed_;
  std::deque<ByteView> queue_;
  uint64_t added_ = 0;
  size_t unwoken_ = 0;  // bytes queued since the thread was last woken
  uint64_t done_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last, so that it starts after everything it uses; not joinable without a thread
};

}  // namespace pellix::media
