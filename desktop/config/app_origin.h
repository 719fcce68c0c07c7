// The origin under which the window framework serves the embedded console pages: its own URL scheme with the
// loopback host name. The local services admit calls from it.
#pragma once

#include <string_view>

namespace tolm::desktop::config {

inline constexpr std::string_view kAppScheme = "tolm-app";
inline constexpr std::string_view kAppOrigin = "tolm-app://localhost";
static_assert(kAppOrigin.starts_with(kAppScheme) && kAppOrigin.substr(kAppScheme.size()) == "://localhost");

}  // namespace tolm::desktop::config
