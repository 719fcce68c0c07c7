/*
 * Defines the shell's two windows, the main console and the page for a failed boot, both initially
 * hidden.
 */
#include "desktop/config/window_definition.h"

#include "desktop/config/identity.h"

namespace tolm::desktop::config {

std::vector<WindowDefinition> console_windows() {
  WindowDefinition main;
  // Permission grants are matched against these labels. A label renamed here but not in
  // kGrantedWindows loses its grants for module commands.
  main.label = "main";
  main.url = AppPage{"index.html"};
  main.width = 1280;
  main.height = 800;
  main.min_width = 980;
  main.min_height = 640;
  main.title = std::string(kProductName);
  main.visible = false;
  main.title_bar_style = TitleBarStyle::kOverlay;
  main.traffic_light_position = LogicalPosition{19, 18};
  main.hidden_title = true;

  WindowDefinition splash;
  splash.label = "boot-error";
  splash.url = AppPage{"boot-error.html"};
  splash.width = 720;
  splash.height = 520;
  splash.title = std::string(kProductName) + " \u2014 boot failed";
  splash.visible = false;

  // Moves each definition in, where a braced list would copy them.
  std::vector<WindowDefinition> windows;
  windows.push_back(std::move(main));
  windows.push_back(std::move(splash));
  return windows;
}

}  // namespace tolm::desktop::config
