/*
 * Checks lengths first, because CRYPTO_memcmp reads the same count from both.
 */
#include "base/constant_time.h"

#include <openssl/crypto.h>

namespace base {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
