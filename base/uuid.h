// 128-bit identifiers: random (version 4), name-based with SHA-1 (version 5), canonical text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Uuid {
 public:
  constexpr Uuid() = default;  // all zero

  // From the cryptographic random source; the process aborts when the source fails.
  static Uuid NewV4();
  // SHA-1 over the namespace bytes followed by the name, version and variant bits set.
  static Uuid NewV5(const Uuid& ns, std::span<const uint8_t> name);
  static Uuid NewV5(const Uuid& ns, std::string_view name);
  // The 36-character hyphenated form; hexadecimal digits in either case.
  static Result<Uuid> Parse(std::string_view text);
  static Uuid FromBytes(std::span<const uint8_t, 16> bytes);

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  bool IsZero() const;
  int Version() const { return bytes_[6] >> 4; }
  // 36 characters, lower case.
  std::string String() const;
  // The same text written into out, which holds at least kTextSize characters.
  static constexpr size_t kTextSize = 36;
  void Format(char* out) const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  // The first 16 bytes of a SHA-1 digest with the version 5 and variant bits set.
  static Uuid FromV5Digest(const unsigned char* digest);

  std::array<uint8_t, 16> bytes_{};
};

}  // namespace base
