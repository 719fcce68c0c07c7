// A file compiled into the executable (see tolm_embed_files in cmake/tolm.cmake).
#pragma once

#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view name;     // the file's name without its directory
  std::string_view content;  // its bytes, exactly as on disk
};

}  // namespace base
