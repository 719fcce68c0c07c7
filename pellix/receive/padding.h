// The padding of version-2 message plaintexts: the last byte holds a count n, and the last n bytes all equal n.
#pragma once

#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::receive {

bool isValidPadding(ByteView plaintext);
// Version 3 carries no padding and is returned as it is.
base::Result<Bytes> unpadMessage(ByteView plaintext, int version);
// Appends 1 to 15 bytes, each holding the count (the low four bits of one random byte, 15 for 0). Fails, instead of
// ending the process, when the random source does.
base::Result<Bytes> padMessage(ByteView plaintext);
// The same with the random byte given.
Bytes padMessageWith(ByteView plaintext, uint8_t draw);

}  // namespace pellix::receive
