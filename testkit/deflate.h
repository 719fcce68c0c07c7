// zlib's own compressor, as the phone compresses a history chunk: the plain form the client must inflate.
#pragma once

#include <zlib.h>

#include <string>

namespace testkit {

inline std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) !=
      Z_OK) {
    return "";
  }
  out.resize(size);
  return out;
}

}  // namespace testkit
