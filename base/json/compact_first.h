// Compacting only the first JSON value of a text, for readers that take one value and ignore what follows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

// As AppendCompact (writer.h), for the first JSON value of text only (white space may come before it): returns the
// position just after that value; whatever follows is never looked at. Nothing is appended on error.
Result<size_t> AppendCompactFirst(std::string& out, std::string_view text);

}  // namespace base::json
