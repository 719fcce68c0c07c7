#include "pellix/util/hkdfutil/hkdfutil.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace pellix::hkdfutil {

Bytes Expand(ByteView key, ByteView salt, ByteView info, size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                EVP_KDF_CTX_free);
  OSSL_PARAM params[5];
  size_t n = 0;
  char digest[] = "SHA256";
  // An empty key is legal in HKDF, but OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(key.empty() ? &kEmpty : key.data()), key.size());
  // OpenSSL fails on an empty salt given explicitly; left out it uses the RFC's zero salt.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (length == 0) return out;
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Only a broken crypto library gets here; no caller could do anything sensible with the failure.
    std::fputs("pellix: HKDF-SHA256 failed\n", stderr);
    std::abort();
  }
  return out;
}

Bytes SHA256(ByteView key, ByteView salt, ByteView info, uint8_t length) { return Expand(key, salt, info, length); }

}  // namespace pellix::hkdfutil
