// Conversions between the gateway's values and the column forms of the shared schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace tolm::gateway::core::dbutil {

// Every time column holds Unix milliseconds: Millis drops the sub-millisecond part toward the earlier instant,
// TimeFromMillis gives the instant in UTC.
using base::Millis;
using base::TimeFromMillis;

// A nullable text column: NULL exactly when the text is empty.
inline std::optional<std::string> NullString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace tolm::gateway::core::dbutil
