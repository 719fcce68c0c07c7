/*
 * Runs OpenSSL's HMAC over pieces as they arrive. The constructor sets digest and key, Update
 * takes the pieces in order and Final ends the run; concatAndHMAC does all three for a fixed list.
 * A failing context, init, update or final call aborts the process, so callers have no error to
 * check.
 */
#include "pellix/appstate/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace pellix::appstate {
namespace {

// Fetched once: the algorithm object is immutable and shared by every context.
EVP_MAC* HMACAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

[[noreturn]] void Broken() {
  // Only a broken crypto library gets here; HMAC over memory cannot otherwise fail.
  std::fputs("pellix: HMAC failed\n", stderr);
  std::abort();
}

}  // namespace

HMAC::HMAC(Digest digest, ByteView key) : ctx_(EVP_MAC_CTX_new(HMACAlgorithm())) {
  if (ctx_ == nullptr) Broken();
  char name256[] = "SHA256";
  char name512[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest == Digest::kSHA256 ? name256 : name512, 0),
      OSSL_PARAM_construct_end()};
  static const uint8_t kEmpty = 0;
  // An empty view may carry a null pointer, which EVP_MAC_init takes as no key given; a real
  // address with length 0 sets an empty key.
  if (EVP_MAC_init(ctx_, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) Broken();
}

HMAC::~HMAC() { EVP_MAC_CTX_free(ctx_); }

void HMAC::Update(ByteView piece) {
  if (piece.empty()) return;
  if (EVP_MAC_update(ctx_, piece.data(), piece.size()) != 1) Broken();
}

Bytes HMAC::Final() {
  Bytes out(EVP_MAX_MD_SIZE);
  size_t n = 0;
  if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1) Broken();
  out.resize(n);
  return out;
}

Bytes concatAndHMAC(Digest digest, ByteView key, std::initializer_list<ByteView> pieces) {
  HMAC h(digest, key);
  for (ByteView p : pieces) h.Update(p);
  return h.Final();
}

}  // namespace pellix::appstate
