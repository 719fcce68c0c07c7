// Durations as text: "0s", "850ns", "250µs", "1.5ms", "2.000103s", "1m30s", "1h0m5s".
#pragma once

#include <string>

#include "base/time.h"

namespace base {

// The largest fitting unit below a second (ns, µs, ms); from a second on hours, minutes and seconds, the hours and
// minutes only when reached. Fractions are decimal without trailing zeros.
std::string FormatDuration(Duration d);

}  // namespace base
