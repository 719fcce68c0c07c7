/*
 * Converts byte strings to and from hexadecimal and base64 text, draws random bytes and compares
 * byte strings in constant time. The encoders and decoders compute the output size first and then
 * write by position. The base64 decoding functions share one template, so they accept and refuse
 * the same texts; they differ only in the container they fill and in how they report failure. The
 * only shared state is constant tables.
 */
#include "pellix/util/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace pellix {

std::string Hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
  return out;
}

// Each pair of digits gives one byte, the high half first: "4f" becomes 4 << 4 | 15 = 79. An empty
// text gives an empty byte string, not nullopt.
std::optional<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    // Must come before the halves are combined, since the -1 of a bad digit would otherwise be
    // shifted into a byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fputs("pellix: secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellix

namespace pellix {

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each group of three bytes, even an incomplete last one, takes four characters: 4 bytes need (4 +
// 2) / 3 * 4 = 8. The resize may move the text, so the write pointer is taken after it and b must
// not view out.
void AppendBase64(std::string& out, ByteView b) {
  const size_t start = out.size();
  out.resize(start + (b.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with missing ones left zero. "fo" gives 0x666f00,
    // which splits into 25, 38, 60 and 0; the last position has no byte behind it, so the text is
    // "Zm8=".
    uint32_t v = uint32_t{b[i]} << 16;
    if (i + 1 < b.size()) v |= uint32_t{b[i + 1]} << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    *o++ = kB64[v >> 18 & 63];
    *o++ = kB64[v >> 12 & 63];
    *o++ = i + 1 < b.size() ? kB64[v >> 6 & 63] : '=';
    *o++ = i + 2 < b.size() ? kB64[v & 63] : '=';
  }
}

std::string Base64Encode(ByteView b) {
  std::string out;
  AppendBase64(out, b);
  return out;
}

namespace {

// The value of each base64 character, 64 for '=' and 0xff for anything else.
constexpr std::array<uint8_t, 256> kB64Values = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xff);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
  t['='] = 64;
  return t;
}();

// Decodes into out (resized to fit): '=' only as the last one or two characters. Sessions hold dozens of keys and
// are read on every send, so the output is sized once and written through a pointer.
template <class Out>
bool DecodeBase64Into(std::string_view text, Out& out) {
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  // The length is a non-zero multiple of 4 here, so the second last character exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // For "Zg==" this is 4 / 4 * 3 - 2 = 1 byte. The loops below write exactly this many.
  out.resize(text.size() / 4 * 3 - pad);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // A padded last group is left out of the main loop, which therefore refuses every "=" it meets,
  // as in "Zg=a".
  const size_t full = pad > 0 ? text.size() - 4 : text.size();
  for (size_t i = 0; i < full; i += 4) {
    const uint32_t a = kB64Values[in[i]], b = kB64Values[in[i + 1]], c = kB64Values[in[i + 2]],
                   d = kB64Values[in[i + 3]];
    // Values below 64 never set bit 6 and both markers do, so one test of the combined bits covers
    // all four characters.
    if ((a | b | c | d) >= 64) return false;  // a stray '=' is 64, any other character 0xff
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  }
  if (pad > 0) {
    const size_t i = full;
    const uint32_t a = kB64Values[in[i]], b = kB64Values[in[i + 1]];
    const uint32_t c = pad == 2 ? 0 : kB64Values[in[i + 2]];
    // Only the padding counted above is skipped, so an "=" earlier in the group is still refused:
    // "Z=g=" has one pad and fails on its second character.
    if ((a | b | c) >= 64) return false;
    const uint32_t v = a << 18 | b << 12 | c << 6;
    *o++ = static_cast<uint8_t>(v >> 16);
    if (pad == 1) *o++ = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

template <class Out>
std::optional<Out> DecodeBase64(std::string_view text) {
  Out out;
  if (!DecodeBase64Into(text, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Bytes> Base64Decode(std::string_view text) { return DecodeBase64<Bytes>(text); }

std::optional<std::string> Base64DecodeText(std::string_view text) { return DecodeBase64<std::string>(text); }

bool Base64DecodeInto(std::string_view text, std::string& out) { return DecodeBase64Into(text, out); }

}  // namespace pellix
