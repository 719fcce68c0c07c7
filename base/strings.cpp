/*
 * Trims and lower-cases by fixed ASCII sets, independent of locale; TrimSpace returns a view into
 * the caller's text.
 */
#include "base/strings.h"

namespace base {

namespace {
constexpr std::string_view kSpace = " \t\n\v\f\r";
}

std::string_view TrimSpace(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  // Past this check the search from the end must find a character.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
