// One window of the framework with its web view; internal to the webview layer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/webview/webview_app.h"

namespace tolm::desktop::webview {

struct WebviewApp::Window {
  WebviewApp* app = nullptr;
  config::WindowDefinition def;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkPixbuf* icon = nullptr;
  bool loaded = false;
  std::string allowed_origin;  // besides the app's own pages: the origin of a configured external page
  std::vector<std::function<void()>> focus_hooks;
  // The last primary press on the page, from which a window drag starts.
  struct Press {
    guint button;
    int x_root, y_root;
    guint32 time;
  };
  std::optional<Press> press;
  // The count the page last set on the window's badge; none when cleared. This desktop shows badges nowhere.
  std::optional<int64_t> badge;
};

}  // namespace tolm::desktop::webview
