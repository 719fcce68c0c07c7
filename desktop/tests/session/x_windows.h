// The top-level windows on the test's X display, seen as another client of the display sees them.
#pragma once

#include <set>
#include <string>

namespace tolm::desktop {

// Titles (_NET_WM_NAME) of the viewable top-level windows.
std::set<std::string> ViewableTitles();

}  // namespace tolm::desktop
