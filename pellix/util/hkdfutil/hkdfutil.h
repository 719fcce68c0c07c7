// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstdint>

#include "pellix/util/bytes.h"

namespace pellix::hkdfutil {

// Extract over salt and key, then expand with info to `length` bytes. An empty salt is the RFC's default (32 zero
// bytes). Cannot fail: 255 bytes lie well within HKDF-SHA256's limit.
Bytes SHA256(ByteView key, ByteView salt, ByteView info, uint8_t length);

// The same without the one-byte length cap, for callers that read more than 255 bytes of output.
Bytes Expand(ByteView key, ByteView salt, ByteView info, size_t length);

}  // namespace pellix::hkdfutil
