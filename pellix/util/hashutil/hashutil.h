// SHA-256 and HMAC-SHA256 (RFC 2104) in one call each.
#pragma once

#include "pellix/util/bytes.h"

namespace pellix::hashutil {

// 32 bytes.
Bytes SHA256(ByteView data);
// 32 bytes; any key length, the empty key included.
Bytes HMACSHA256(ByteView key, ByteView message);

}  // namespace pellix::hashutil
