#include "pellix/util/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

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
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellix

namespace pellix {

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendBase64(std::string& out, ByteView b) {
  const size_t start = out.size();
  out.resize(start + (b.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  for (size_t i = 0; i < b.size(); i += 3) {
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

// One decoder for both result types, so that the byte and the text forms accept exactly the same inputs.
template <class Out>
std::optional<Out> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  using Unit = typename Out::value_type;
  Out out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int x = val(c);
      if (x < 0 || pad > 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(x);
    }
    out.push_back(static_cast<Unit>(v >> 16));
    if (pad < 2) out.push_back(static_cast<Unit>(v >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<Unit>(v & 0xff));
  }
  return out;
}

}  // namespace

std::optional<Bytes> Base64Decode(std::string_view text) { return DecodeBase64<Bytes>(text); }

std::optional<std::string> Base64DecodeText(std::string_view text) { return DecodeBase64<std::string>(text); }

}  // namespace pellix
