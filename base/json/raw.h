// A JSON fragment held as text, written back compacted.
#pragma once

#include <string>

namespace base::json {

struct RawJson {
  std::string text;  // empty = nothing held

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace base::json
