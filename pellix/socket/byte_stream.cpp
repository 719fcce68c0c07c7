/*
 * Collects an answer from the stream until it ends with a given delimiter.
 */
#include "pellix/socket/byte_stream.h"

#include "pellix/socket/errors.h"

namespace pellix::socket {

base::Result<std::string> ByteStream::ReadThrough(std::string_view delimiter, size_t limit) {
  std::string got;
  // Tested before the limit, so an answer of exactly `limit` bytes that ends with the delimiter
  // succeeds.
  while (!got.ends_with(delimiter)) {
    if (got.size() >= limit) return base::Fail(base::Error::With(NetworkError{}, "read: answer too long"));
    uint8_t c = 0;
    if (auto s = ReadExact({&c, 1}); !s) return base::Fail(s.error());
    got.push_back(static_cast<char>(c));
  }
  return got;
}

}  // namespace pellix::socket
