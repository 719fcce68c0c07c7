// Reading a JSON number's text as a double, with the numbers beyond the doubles' range told apart.
#pragma once

#include <optional>
#include <string_view>

namespace base::json {

// The double that a decimal number's text (JSON's form: sign, digits, fraction, exponent) stands for, rounded to
// the nearest. nullopt for any other text and for a magnitude beyond the largest double: such a number has no value
// here, and reading it as infinity (or as nothing) would pass it on as another number. A magnitude below the
// smallest double reads as the nearest one (a subnormal, or 0 with the number's sign), as every reader rounds.
std::optional<double> ParseDouble(std::string_view text);

}  // namespace base::json
