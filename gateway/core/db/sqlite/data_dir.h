// Where the gateway keeps its database: the data directory named by TOLM_DATA_DIR.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm::gateway::core::sqlite {

// "" gives the user's configuration directory joined with "tolm"; a value starting with "~" gives the home
// directory joined with the rest ("~", "~/d" and "~d" all stay inside the home directory); anything else its
// absolute form, relative values taken against the working directory. The result is cleaned.
base::Result<std::string> resolveDataDir(std::string_view raw);

// dir followed by rel, cleaned. A rel that starts with a separator does not replace dir.
std::string joinPath(std::string_view dir, std::string_view rel);

// Separators collapsed, "." and ".." resolved lexically, no trailing separator except for the root.
std::string cleanPath(std::string_view path);

}  // namespace tolm::gateway::core::sqlite
