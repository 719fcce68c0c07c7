// Comparing secrets without giving away, through timing, how much of a guess was right.
#pragma once

#include <string_view>

namespace base {

// Equal length and equal bytes; the time taken depends on the lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
