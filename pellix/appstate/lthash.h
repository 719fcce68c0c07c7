// A summable hash of a set of values: each value is expanded to a vector of 16-bit lanes, and the set's hash is the
// lane-wise sum of its members modulo 65536, so one member can be added or taken away without the others.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pellix/util/bytes.h"

namespace pellix::appstate {

struct LTHash {
  std::string_view HKDFInfo;
  uint8_t HKDFSize = 0;

  // Subtracts every item of `subtract`, then adds every item of `add`, changing `base` in place.
  void SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<ByteView>& subtract,
                              const std::vector<ByteView>& add) const;

 private:
  void multipleOp(std::span<uint8_t> base, const std::vector<ByteView>& items, bool subtract) const;
};

// The collection integrity hash of app-state patches.
inline constexpr LTHash WAPatchIntegrity{"WhatsApp Patch Integrity", 128};

}  // namespace pellix::appstate
