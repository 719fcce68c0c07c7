// Who draws a window's controls. Only a macOS window with an overlay title bar draws them over the page; here the
// system always draws a decorated title bar above it.
#pragma once

#include <string_view>

#include "desktop/src/lib/console_types.h"

namespace tolm::desktop::commands {

WindowChrome window_chrome(std::string_view window_label);

}  // namespace tolm::desktop::commands
