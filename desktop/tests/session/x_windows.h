// The top-level windows on the test's X display, seen as another client of the display sees them.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace tolm::desktop {

// Titles (_NET_WM_NAME) of the viewable top-level windows.
std::set<std::string> ViewableTitles();

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};
// Where the viewable top-level window with this title lies on the screen.
std::optional<ScreenRect> ViewableWindow(const std::string& title);

}  // namespace tolm::desktop
