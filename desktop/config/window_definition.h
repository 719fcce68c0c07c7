// One console window's settings, as the window framework reads them when it creates the windows.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolm::desktop::config {

// A page inside the embedded assets ("index.html"), or an external URL.
struct AppPage {
  std::string path;
  bool operator==(const AppPage&) const = default;
};
struct ExternalPage {
  std::string url;
  bool operator==(const ExternalPage&) const = default;
};
using WindowUrl = std::variant<AppPage, ExternalPage>;

enum class TitleBarStyle { kVisible, kTransparent, kOverlay };
enum class Theme { kLight, kDark };
enum class ScrollBarStyle { kDefault, kFluentOverlay };

struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// Settings that equal the framework's defaults are listed where the shell relies on them (visibility, frame,
// focus, sizes); the rest of the framework's settings keep their defaults and are not modelled.
struct WindowDefinition {
  std::string label;
  bool create = true;
  WindowUrl url = AppPage{"index.html"};
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::kVisible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool shadow = true;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  std::optional<std::string> data_directory;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::kDefault;
  bool general_autofill_enabled = true;
};

// The shell's two windows, "main" then "boot-error".
std::vector<WindowDefinition> console_windows();

}  // namespace tolm::desktop::config
