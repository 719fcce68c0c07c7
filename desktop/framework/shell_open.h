// What the shell module may open in the system browser: web links only.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tolm::desktop::framework {

// Ok for an absolute http or https URL with a host; an error for every other scheme (file:, javascript:, a
// program path, a custom scheme) and for text that is not a URL.
base::Status check_web_url(std::string_view url);

}  // namespace tolm::desktop::framework
