/*
 * Pads plaintexts before encryption: one drawn byte decides the length, and padMessageInto does
 * the work for the other two.
 */
#include "pellix/send/padding.h"

namespace pellix::send {

// `plaintext` must not point into `out`, which is overwritten.
void padMessageInto(Bytes& out, ByteView plaintext, uint8_t draw) {
  // A draw of 0x23 gives 3; 0x40 gives 0, so 15.
  uint8_t n = draw & 0x0f;
  if (n == 0) n = 15;
  out.reserve(plaintext.size() + n);
  out.assign(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
}

Bytes padMessageWith(ByteView plaintext, uint8_t draw) {
  Bytes out;
  padMessageInto(out, plaintext, draw);
  return out;
}

Bytes padMessage(ByteView plaintext) { return padMessageWith(plaintext, RandomBytes(1)[0]); }

}  // namespace pellix::send
