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
    if (overflow || magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) return failure("value out of range");
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace base
