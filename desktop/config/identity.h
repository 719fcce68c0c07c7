// The shell's identity.
#pragma once

#include <string_view>

namespace tolm::desktop::config {

// Also the main window's title.
inline constexpr std::string_view kProductName = "Tolm";
// Must be accepted by SemVer::Parse, or build_app_context throws.
inline constexpr std::string_view kVersion = "0.7.1";
inline constexpr std::string_view kIdentifier = "app.tolm.desktop";
inline constexpr std::string_view kPackageName = "tolm-desktop";

}  // namespace tolm::desktop::config
