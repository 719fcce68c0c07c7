// The random padding of every encrypted message part: 1 to 15 bytes, each holding the count.
#pragma once

#include <cstdint>

#include "pellix/util/bytes.h"

namespace pellix::send {

// The count is the low four bits of `draw`, 15 when they are 0.
Bytes padMessageWith(ByteView plaintext, uint8_t draw);
// The same into `out`, whose earlier contents go (a fan-out pads for every device in one buffer).
void padMessageInto(Bytes& out, ByteView plaintext, uint8_t draw);
// With one byte from the secure random source.
Bytes padMessage(ByteView plaintext);

}  // namespace pellix::send
