#include "pellix/util/hashutil/hashutil.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace pellix::hashutil {

Bytes SHA256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("sha256 failed");
  }
  return out;
}

Bytes HMACSHA256(ByteView key, ByteView message) {
  Bytes out(32);
  unsigned int len = 0;
  // OpenSSL takes a null key pointer as "no key" rather than an empty one, so point at something for length 0.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    throw std::runtime_error("hmac-sha256 failed");
  }
  return out;
}

}  // namespace pellix::hashutil
