// Writes of a media stream on a thread of their own: writing a large file costs about as much as the cipher or a
// hash over its bytes (the kernel copies every byte into the page cache), so the thread that produces the bytes hands
// them over and goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "pellix/media/file.h"
#include "pellix/media/hash_worker.h"
#include "pellix/util/bytes.h"

namespace pellix::media {

class WriteWorker {
 public:
  // With `positioned`, pieces are written with WriteAt from offset 0 on, else with Write in sequence.
  WriteWorker(Writer& out, bool positioned);

  // Queues a piece; the caller keeps its bytes unchanged until Wait shows it written. After a failure the pieces
  // still queued or added are dropped.
  uint64_t Add(ByteView piece) { return worker_.Add(piece); }
  void Wait(uint64_t n) { worker_.Wait(n); }
  // Whether a write failed (seen without waiting, so that the producer stops early).
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // The first failure among the pieces written so far, without waiting.
  base::Status Check();
  // Waits for every piece; the first failure, if any.
  base::Status Finish();

 private:
  void Take(ByteView piece);

  Writer& out_;
  const bool positioned_;
  uint64_t offset_ = 0;  // whoever takes a piece: one at a time, in order
  std::atomic<bool> failed_{false};
  std::mutex mu_;                    // guards error_
  std::optional<base::Error> error_;
  PieceWorker worker_;  // last, so that its thread ends before what it uses goes
};

}  // namespace pellix::media
