// Gathering the small pieces a transfer delivers into large batches.
#pragma once

#include <algorithm>
#include <cstddef>

#include "pellix/util/bytes.h"

namespace pellix::media {

// Appends to `batch` as much of `piece` as fits below `capacity` and drops it from `piece`; true when the batch is
// full.
inline bool Gather(Bytes& batch, size_t capacity, ByteView& piece) {
  const size_t n = std::min(piece.size(), capacity - batch.size());
  batch.insert(batch.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  piece = piece.subspan(n);
  return batch.size() == capacity;
}

}  // namespace pellix::media
