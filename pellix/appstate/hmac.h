// HMAC over pieces fed one after the other, without joining them first.
#pragma once

#include <initializer_list>

#include "pellix/util/bytes.h"

struct evp_mac_ctx_st;

namespace pellix::appstate {

enum class Digest { kSHA256, kSHA512 };

class HMAC {
 public:
  HMAC(Digest digest, ByteView key);
  ~HMAC();
  HMAC(const HMAC&) = delete;
  HMAC& operator=(const HMAC&) = delete;

  void Update(ByteView piece);
  // The whole MAC (32 or 64 bytes); the object is spent afterwards.
  Bytes Final();

 private:
  evp_mac_ctx_st* ctx_;
};

// The HMAC over the pieces in order.
Bytes concatAndHMAC(Digest digest, ByteView key, std::initializer_list<ByteView> pieces);

}  // namespace pellix::appstate
