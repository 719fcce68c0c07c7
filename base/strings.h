// Small text helpers for ASCII-level work on UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s without leading and trailing white space (space, tab, line feed, vertical tab, form feed, carriage return).
std::string_view TrimSpace(std::string_view s);
// s with A-Z turned into a-z; every other byte unchanged.
std::string AsciiLower(std::string_view s);

}  // namespace base
