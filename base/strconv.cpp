/*
 * Scans text byte by byte and gives up at the first malformed part, so a caller gets a whole value
 * or an error, never a partial result. ParseInt64 gathers an unsigned magnitude and applies sign
 * and range last. PercentDecode relies on the -1 of HexDigitValue to spot bad escapes.
 */
#include "base/strconv.h"

#include <limits>
#include <string>

namespace base {

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto failure = [&](std::string_view why) { return Fail(Error::New("parsing " + Quote(text) + ": " + std::string(why))); };
  if (digits.empty()) return failure("invalid syntax");
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return failure("invalid syntax");
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so magnitude never wraps. After an overflow the loop still runs
    // on: a later non-digit makes the failure "invalid syntax" rather than "value out of range".
    if (overflow || magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) return failure("value out of range");
  // Negated while unsigned: for 2^63 the signed negation would overflow, but 0 - 2^63 wraps to
  // 2^63, which casts to the minimum.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end yields -1 and fails.
      const int hi = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(Error::New("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\""));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2525" becomes
      // "%25" and "%2B" stays a plus.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace base
