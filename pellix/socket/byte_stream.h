// A connected byte stream whose reads and writes block, each bounded by the caller's context: what the short
// exchanges that open a proxy tunnel run over, whether the first hop is a plain TCP socket or a TLS session to the
// proxy.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::socket {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual base::Status WriteAll(ByteView data) = 0;
  virtual base::Status ReadExact(std::span<uint8_t> out) = 0;

  // Bytes up to and including the delimiter; fails past `limit` bytes. Reads one byte at a time, so that nothing
  // after the delimiter (the tunnelled stream) is consumed.
  base::Result<std::string> ReadThrough(std::string_view delimiter, size_t limit);
};

}  // namespace pellix::socket
