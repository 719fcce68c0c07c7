// Decimal number parsing with error texts that name the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An optional sign and decimal digits in the range of a signed 64-bit integer. Failures read
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// Percent-decoding: "%XX" becomes that byte, and "+" a space when asked. A malformed escape fails with
// `invalid URL escape "%zz"`.
Result<std::string> PercentDecode(std::string_view text, bool plus_as_space);

}  // namespace base
