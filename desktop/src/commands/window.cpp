/*
 * Answers with the native title bar, whichever window asks.
 */
#include "desktop/src/commands/window.h"

namespace tolm::desktop::commands {

WindowChrome window_chrome(std::string_view) { return WindowChrome{TitleBar::Native}; }

}  // namespace tolm::desktop::commands
