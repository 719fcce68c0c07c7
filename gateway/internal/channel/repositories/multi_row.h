// Placeholder lists of multi-row statements: one group of positional parameters per row.
#pragma once

#include <cstddef>
#include <string>

namespace tolm::gateway::channel::repositories::detail {

// "(?, ?), (?, ?)" for rows = 2, width = 2.
inline std::string placeholderGroups(size_t rows, size_t width) {
  std::string group = "(";
  for (size_t i = 0; i < width; ++i) group += i == 0 ? "?" : ", ?";
  group += ")";
  std::string out;
  out.reserve(rows * (group.size() + 2));
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    out += group;
  }
  return out;
}

}  // namespace tolm::gateway::channel::repositories::detail
