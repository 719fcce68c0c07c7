/*
 * Finds the type by comparing the path's end with a fixed table. The match is case-sensitive, so
 * "A.PNG" gives an empty view; results point at string literals and never dangle.
 */
#include "base/mime_type.h"

namespace base {

std::string_view MimeTypeByExtension(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const Entry& e : kTypes) {
    if (path.ends_with(e.ext)) return e.mime;
  }
  return {};
}

}  // namespace base
