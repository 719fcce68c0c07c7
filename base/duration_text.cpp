/*
 * Formats a duration by picking a unit from its magnitude and placing the decimal point with
 * integer arithmetic, so no digit is lost to rounding. The sign is set aside first and put in
 * front at the end.
 */
#include "base/duration_text.h"

#include <cstdint>

namespace base {
namespace {

// whole, then '.' and the fraction of `digits` digits with trailing zeros removed (nothing when it is zero).
std::string Decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string drops: for 2000103000 with 9 digits, the fraction
  // 103000 becomes "000103000" and is then trimmed to "000103".
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Adding 1 before negating keeps the most negative value in range; the 1 is given back after the
  // cast to unsigned.
  const uint64_t u = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = Decimal(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = Decimal(u, 6) + "ms";
  } else {
    const uint64_t secs = u / 1'000'000'000;
    const uint64_t hours = secs / 3600;
    const uint64_t minutes = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // What is left of the minute, still in nanoseconds: 90s leaves 30000000000, written as "30".
    out += Decimal(u % 60'000'000'000, 9) + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace base
