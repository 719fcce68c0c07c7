// Tag bytes and packing codes of the binary node form, shared by the encoder and the decoder.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellix::binary {

// Fixes the tag bytes and the character codes for packed text. The tags 245 to 255 lie above the
// single-byte tokens (1 to 235) and the dictionary tags (236 to 239), so one byte tells them
// apart. IsNibbleText and IsHexText state which characters NibbleCode and HexCode accept.
inline constexpr uint8_t kListEmpty = 0;
inline constexpr uint8_t kInteropJID = 245;
inline constexpr uint8_t kFBJID = 246;
inline constexpr uint8_t kADJID = 247;
inline constexpr uint8_t kListShort = 248;
inline constexpr uint8_t kListLong = 249;
inline constexpr uint8_t kJIDPair = 250;
inline constexpr uint8_t kHex8 = 251;
inline constexpr uint8_t kBinary8 = 252;
inline constexpr uint8_t kBinary20 = 253;
inline constexpr uint8_t kBinary32 = 254;
inline constexpr uint8_t kNibble8 = 255;
inline constexpr size_t kPackedMax = 127;

inline bool IsNibbleText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

// Lower case is refused because HexCode would map 'a' to 42, which does not fit in four bits.
inline bool IsHexText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Valid just for characters that pass IsNibbleText: '7' gives 7 and '.' gives 11.
inline uint8_t NibbleCode(char c) { return c == '-' ? 10 : c == '.' ? 11 : static_cast<uint8_t>(c - '0'); }
inline uint8_t HexCode(char c) { return c <= '9' ? static_cast<uint8_t>(c - '0') : static_cast<uint8_t>(c - 'A' + 10); }

}  // namespace pellix::binary
