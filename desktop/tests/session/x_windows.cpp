/*
 * Every call opens its own connection to the X display, walks the root window's children and
 * answers from that one snapshot, so two calls may see different windows. Failure to open the
 * display looks the same as a display without windows: an empty set or nullopt. Where titles
 * repeat, the set holds one entry and the lookup returns the first match.
 */
#include "desktop/tests/session/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace tolm::desktop {

namespace {

struct TopLevel {
  std::string title;
  ScreenRect rect;
};

std::vector<TopLevel> ViewableTopLevels() {
  std::vector<TopLevel> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so 1024 reads at most 4096 bytes. A window without the
      // property also gives Success, but with null data.
      if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
              Success &&
          data) {
        out.push_back({std::string(reinterpret_cast<char*>(data), items),
                       {attrs.x, attrs.y, attrs.width, attrs.height}});
        XFree(data);
      }
    }
    XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace

std::set<std::string> ViewableTitles() {
  std::set<std::string> titles;
  for (const auto& w : ViewableTopLevels()) titles.insert(w.title);
  return titles;
}

std::optional<ScreenRect> ViewableWindow(const std::string& title) {
  for (const auto& w : ViewableTopLevels()) {
    if (w.title == title) return w.rect;
  }
  return std::nullopt;
}

}  // namespace tolm::desktop
