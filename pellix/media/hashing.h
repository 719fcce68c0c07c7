// Incremental SHA-256 and HMAC-SHA256 for data that streams through in pieces.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "pellix/util/bytes.h"

namespace pellix::media {

class Sha256 {
 public:
  Sha256();
  void Update(ByteView data);
  Bytes Sum();  // 32 bytes; the hash is spent afterwards

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256(HmacSha256&&) noexcept = default;
  ~HmacSha256();
  void Update(ByteView data);
  Bytes Sum();  // 32 bytes; the MAC is spent afterwards

 private:
  struct Free {
    void operator()(EVP_MAC_CTX* c) const;
  };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx_;
};

Bytes SHA256Of(ByteView data);

}  // namespace pellix::media
