// The text form of a duration used in log lines: "1.5s", "1m30s", "250µs", "0s".
#pragma once

#include <string>

#include "base/time.h"

namespace base {

// "0s" for zero; below 1µs whole nanoseconds ("ns"); below 1ms microseconds ("µs"); below 1s milliseconds ("ms");
// from 1s on hours ("h") and minutes ("m") when present, then seconds ("s"). Fractions are decimal with trailing
// zeros removed. A negative duration is written with a leading "-".
std::string FormatDuration(Duration d);

}  // namespace base
