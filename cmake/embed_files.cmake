# Writes a C++ source that carries every file of DIR matching GLOB, byte for byte, and defines FUNCTION (declared in
# HEADER) returning them as a span of base::EmbeddedFile in ascending name order.
# Run as: cmake -DDIR=... -DGLOB=... -DHEADER=... -DFUNCTION=... -DOUTPUT=... -P embed_files.cmake
file(GLOB files LIST_DIRECTORIES false "${DIR}/${GLOB}")
list(SORT files)

set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array non-empty for an empty file; it is not part of the content.
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated at build time from ${DIR}; do not edit.
#include \"${HEADER}\"

#include <span>
#include <string_view>

#include \"base/embedded_file.h\"

namespace {
${arrays}}  // namespace

std::span<const base::EmbeddedFile> ${FUNCTION}() {
  static const base::EmbeddedFile files[] = {
${entries}  };
  return files;
}
")

file(WRITE "${OUTPUT}" "${content}")
