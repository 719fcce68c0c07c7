// The content type of a file of a web page, told by its name's extension.
#pragma once

#include <string_view>

namespace base {

// "text/html" for "index.html", "text/javascript" for "app.js", ...; empty for an extension not listed.
std::string_view MimeTypeByExtension(std::string_view path);

}  // namespace base
