// Test bytes that change along their length (and with the seed), so that a piece dropped, repeated or moved shows in
// the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pellix/util/bytes.h"

namespace pellix::media::testing {

inline Bytes PatternBytes(size_t n, int seed = 0) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * 131 + static_cast<size_t>(seed)) >> 3);
  return p;
}

}  // namespace pellix::media::testing
