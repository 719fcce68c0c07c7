// Semantic versions (major.minor.patch with optional pre-release and build metadata).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::desktop::config {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // after "-", empty when absent
  std::string build;  // after "+", empty when absent

  static base::Result<SemVer> Parse(std::string_view text);
  std::string Text() const;
  bool operator==(const SemVer&) const = default;
};

// Precedence: negative, zero or positive as a is older than, as old as or newer than b. Build metadata does not
// count; a pre-release is older than its release; pre-release identifiers compare numerically when both are numbers.
int Compare(const SemVer& a, const SemVer& b);

}  // namespace tolm::desktop::config
