/*
 * Checks, strips and adds the count-valued padding of message plaintexts. Unpadding validates the
 * whole tail before it cuts, while padding separates the random draw from the appending, so the
 * latter is deterministic.
 */
#include "pellix/receive/padding.h"

#include <openssl/rand.h>

namespace pellix::receive {

bool isValidPadding(ByteView plaintext) {
  if (plaintext.empty()) return false;
  const uint8_t n = plaintext.back();
  // Keeps the subtraction below from wrapping: three bytes ending in 5 are refused here.
  if (plaintext.size() < n) return false;
  for (size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) return false;
  }
  return true;
}

base::Result<Bytes> unpadMessage(ByteView plaintext, int version) {
  if (version == 3) return Bytes(plaintext.begin(), plaintext.end());
  if (plaintext.empty()) return base::Fail(base::Error::New("plaintext is empty"));
  if (!isValidPadding(plaintext)) return base::Fail(base::Error::New("plaintext doesn't have expected padding"));
  return Bytes(plaintext.begin(), plaintext.end() - plaintext.back());
}

Bytes padMessageWith(ByteView plaintext, uint8_t draw) {
  // A draw of 0x2a appends ten bytes of 0x0a; 0x30 has low bits 0 and appends fifteen.
  uint8_t n = draw & 0x0f;
  if (n == 0) n = 0x0f;
  Bytes out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

base::Result<Bytes> padMessage(ByteView plaintext) {
  uint8_t draw = 0;
  if (RAND_bytes(&draw, 1) != 1) return base::Fail(base::Error::New("failed to read random padding length"));
  return padMessageWith(plaintext, draw);
}

}  // namespace pellix::receive
