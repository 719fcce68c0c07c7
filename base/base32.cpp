/*
 * Turns bytes into base-32 text by shifting them through a bit accumulator and emitting a symbol
 * for every five bits.
 */
#include "base/base32.h"

#include <cstdint>
#include <stdexcept>

namespace base {

std::string Base32Encode(std::string_view bytes, std::string_view alphabet, char padding) {
  if (alphabet.size() != 32) throw std::invalid_argument("base32 alphabet must have 32 characters");
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 0x1f]);
    }
  }
  // Zeros fill the last group on the right: "f" (0x66) gives 12, then 110 becomes 11000 (24), so
  // "MY".
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 0x1f]);
  if (padding != '\0') {
    while (out.size() % 8 != 0) out.push_back(padding);
  }
  return out;
}

}  // namespace base
