/*
 * Converts bytes to and from Base64 text in a padded standard form and an unpadded URL-safe one.
 * Encoding takes three bytes at a time and then the one or two left over. Decoding settles length
 * and padding first, then feeds 6-bit values through an accumulator and stops at the first broken
 * rule, so each byte string has just one accepted spelling per form.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace base {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: indexed by byte, it gives the 6-bit value, or -1 for a byte outside the
// alphabet. '=' is in neither alphabet, so misplaced padding fails like any other bad symbol.
constexpr std::array<int8_t, 256> Reverse(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kStdReverse = Reverse(kStdAlphabet);
constexpr auto kURLReverse = Reverse(kURLAlphabet);

Error Illegal(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 form) {
  const std::string_view alphabet = form == Base64::kStd ? kStdAlphabet : kURLAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the uint8_t casts a negative char would sign-extend over the other bytes.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (form == Base64::kStd) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 form) {
  const auto& reverse = form == Base64::kStd ? kStdReverse : kURLReverse;
  size_t data_len = text.size();
  if (form == Base64::kStd) {
    if (text.size() % 4 != 0) {
      // Report the first byte that cannot belong: a bad symbol before the end, else the end itself.
      for (size_t i = 0; i < text.size(); ++i) {
        if (reverse[uint8_t(text[i])] < 0) return Fail(Illegal(i));
      }
      // Every symbol was legal, so the offset is where the incomplete group starts: 4 for a text
      // of 6.
      return Fail(Illegal(text.size() / 4 * 4));
    }
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (reverse[uint8_t(text[i])] < 0) return Fail(Illegal(i));
    }
    return Fail(Illegal(text.size() - 1));
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = reverse[uint8_t(text[i])];
    if (v < 0) return Fail(Illegal(i));
    // Bits already written out may overflow off the top; only the low `bits` bits still count.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone symbol in the last group, or stray low bits, is not canonical.
  if (data_len % 4 == 1) return Fail(Illegal(data_len - 1));
  // "Zh==" fails here: 25 and 33 make 12 bits, one byte goes out, and the remaining 0001 is not
  // zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Illegal(data_len - 1));
  return out;
}

}  // namespace base
