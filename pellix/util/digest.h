// One-shot SHA-256 and HMAC-SHA256 over byte strings.
#pragma once

#include <array>
#include <cstdint>

#include "pellix/util/bytes.h"

namespace pellix {

std::array<uint8_t, 32> Sha256(ByteView data);
std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data);

}  // namespace pellix
