// Decimal number parsing with error texts that name the input.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

// An optional sign and decimal digits in the range of a signed 64-bit integer. Failures read
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace base
