/*
 * Wraps OpenSSL's digest and MAC contexts as incremental hashes: construct one, update it any
 * number of times, then take the sum once. A failing OpenSSL call goes through Check and surfaces
 * as std::runtime_error, so callers have no error value to test.
 */
#include "pellix/media/hashing.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <stdexcept>

namespace pellix::media {

// OpenSSL fails these only on allocation failure or misuse, both programming faults.
namespace {
void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  Check(ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr), "sha256 init");
}

void Sha256::Update(ByteView data) { Check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "sha256 update"); }

Bytes Sha256::Sum() {
  Bytes out(32);
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &n), "sha256 final");
  return out;
}

void HmacSha256::Free::operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }

HmacSha256::HmacSha256(ByteView key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  Check(mac != nullptr, "hmac fetch");
  ctx_.reset(EVP_MAC_CTX_new(mac));
  // The context holds its own reference to the algorithm, so the fetched one is released here,
  // before the next check can throw.
  EVP_MAC_free(mac);
  Check(ctx_ != nullptr, "hmac new");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // An empty key may have a null data pointer, which EVP_MAC_init takes as no key given, so it
  // gets a real address with length zero.
  static const uint8_t kEmpty = 0;
  Check(EVP_MAC_init(ctx_.get(), key.empty() ? &kEmpty : key.data(), key.size(), params), "hmac init");
}

HmacSha256::~HmacSha256() = default;

void HmacSha256::Update(ByteView data) { Check(EVP_MAC_update(ctx_.get(), data.data(), data.size()), "hmac update"); }

Bytes HmacSha256::Sum() {
  Bytes out(32);
  size_t n = 0;
  Check(EVP_MAC_final(ctx_.get(), out.data(), &n, out.size()), "hmac final");
  return out;
}

Bytes SHA256Of(ByteView data) {
  Sha256 h;
  h.Update(data);
  return h.Sum();
}

}  // namespace pellix::media
