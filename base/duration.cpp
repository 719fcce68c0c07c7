#include "base/duration.h"

#include <cstdint>

namespace base {
namespace {

// whole.fraction where the fraction has `digits` decimal places, trailing zeros (and a bare point) removed.
std::string Decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Magnitude as unsigned so that the most negative value does not overflow.
  uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string sign = ns < 0 ? "-" : "";
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Decimal(u, 3) + "µs";
  if (u < 1'000'000'000) return sign + Decimal(u, 6) + "ms";
  constexpr uint64_t kSecond = 1'000'000'000;
  uint64_t hours = u / (3600 * kSecond);
  uint64_t rest = u % (3600 * kSecond);
  uint64_t minutes = rest / (60 * kSecond);
  rest %= 60 * kSecond;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Decimal(rest, 9) + "s";
}

}  // namespace base
