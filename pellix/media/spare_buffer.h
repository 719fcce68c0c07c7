// One buffer kept between uses, so that a repeated large scratch buffer (an upload's blob, a download's ciphertext)
// reuses pages that are already mapped instead of taking fresh zeroed pages from the system every time: at a
// megabyte, the page faults cost about as much as encrypting it.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "pellix/util/bytes.h"

namespace pellix::media {

class SpareBuffer {
 public:
  // Buffers larger than `max_kept` bytes are let go: what is kept stays memory the process holds while idle.
  explicit SpareBuffer(size_t max_kept) : max_kept_(max_kept) {}

  // The kept buffer (its contents unspecified), or an empty one when none is kept or another user holds it.
  Bytes Take() {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, Bytes{});
  }
  // Keeps `b` for the next Take unless it is too large or a buffer is already kept.
  void Give(Bytes b) {
    if (b.capacity() > max_kept_) return;
    std::lock_guard lock(mu_);
    if (kept_.capacity() < b.capacity()) kept_ = std::move(b);
  }

 private:
  const size_t max_kept_;
  std::mutex mu_;  // guards kept_
  Bytes kept_;
};

}  // namespace pellix::media
