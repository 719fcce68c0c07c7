// Placeholder lists of multi-row statements: one group of positional parameters per row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolm::gateway::channel::repositories::detail {

// "(?, ?), (?, ?)" for rows = 2, width = 2; with a tail, "(?, ?, <tail>), ...".
inline std::string placeholderGroups(size_t rows, size_t width, std::string_view tail = {}) {
  std::string group = "(";
  for (size_t i = 0; i < width; ++i) group += i == 0 ? "?" : ", ?";
  if (!tail.empty()) group.append(", ").append(tail);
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
