#include "desktop/tests/session/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolm::desktop {


std::set<std::string> ViewableTitles() {
  std::set<std::string> titles;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return titles;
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
      if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
              Success &&
          data) {
        titles.insert(std::string(reinterpret_cast<char*>(data), items));
        XFree(data);
      }
    }
    XFree(children);
  }
  XCloseDisplay(d);
  return titles;
}

}  // namespace tolm::desktop
