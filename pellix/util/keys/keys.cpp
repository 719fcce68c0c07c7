#include "pellix/util/keys/keys.h"

#include <openssl/evp.h>
#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pellix::keys {

namespace {
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "pellix: %s\n", what);
  std::abort();
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr PrivateKey(const Key32& priv) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
}

// The signing code of the Signal library draws its nonce through a context; this one only supplies randomness.
int RandomFunc(uint8_t* data, size_t len, void*) {
  Bytes r = RandomBytes(len);
  std::memcpy(data, r.data(), len);
  return 0;
}

// The library insists on a complete provider; signing needs none of these, so they only report failure.
int NoInit(void**, const uint8_t*, size_t, void*) { return -1; }
int NoUpdate(void*, const uint8_t*, size_t, void*) { return -1; }
int NoFinal(void*, signal_buffer**, void*) { return -1; }
void NoCleanup(void*, void*) {}
int NoDigestInit(void**, void*) { return -1; }
int NoCipher(signal_buffer**, int, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, void*) {
  return -1;
}

struct SignalContext {
  SignalContext() {
    if (signal_context_create(&ctx, nullptr) != 0) Fatal("signal context");
    signal_crypto_provider provider{};
    provider.random_func = RandomFunc;
    provider.hmac_sha256_init_func = NoInit;
    provider.hmac_sha256_update_func = NoUpdate;
    provider.hmac_sha256_final_func = NoFinal;
    provider.hmac_sha256_cleanup_func = NoCleanup;
    provider.sha512_digest_init_func = NoDigestInit;
    provider.sha512_digest_update_func = NoUpdate;
    provider.sha512_digest_final_func = NoFinal;
    provider.sha512_digest_cleanup_func = NoCleanup;
    provider.encrypt_func = NoCipher;
    provider.decrypt_func = NoCipher;
    if (signal_context_set_crypto_provider(ctx, &provider) != 0) Fatal("signal crypto provider");
  }
  ~SignalContext() { signal_context_destroy(ctx); }
  signal_context* ctx = nullptr;
};
}  // namespace

KeyPair NewKeyPairFromPrivateKey(const Key32& priv) {
  KeyPair kp;
  kp.Priv = priv;
  auto pkey = PrivateKey(priv);
  size_t len = kp.Pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), kp.Pub.data(), &len) != 1 || len != 32) {
    Fatal("X25519 public key derivation failed");
  }
  return kp;
}

KeyPair NewKeyPair() {
  Bytes r = RandomBytes(32);
  Key32 priv;
  std::memcpy(priv.data(), r.data(), 32);
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  return NewKeyPairFromPrivateKey(priv);
}

PreKey NewPreKey(uint32_t key_id) {
  PreKey pk;
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = key_id;
  return pk;
}

base::Result<Key32> SharedSecret(const Key32& priv, const Key32& pub) {
  auto mine = PrivateKey(priv);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      mine ? EVP_PKEY_CTX_new(mine.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
  Key32 out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret in the derive step.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return base::Fail(base::Error::New("bad input point: low order point"));
  }
  return out;
}

Signature64 SignMessage(const Key32& priv, ByteView message) {
  SignalContext sc;
  ec_private_key* key = nullptr;
  if (curve_decode_private_point(&key, priv.data(), priv.size(), sc.ctx) != 0) Fatal("decode private key");
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(sc.ctx, &sig, key, message.data(), message.size());
  SIGNAL_UNREF(key);
  if (rc != 0 || sig == nullptr || signal_buffer_len(sig) != 64) Fatal("XEdDSA signing failed");
  Signature64 out;
  std::memcpy(out.data(), signal_buffer_data(sig), 64);
  signal_buffer_free(sig);
  return out;
}

bool VerifySignature(const Key32& pub, ByteView message, ByteView signature) {
  uint8_t encoded[33];
  encoded[0] = kDjbType;
  std::memcpy(encoded + 1, pub.data(), 32);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, encoded, sizeof encoded, nullptr) != 0) return false;
  int rc = curve_verify_signature(key, message.data(), message.size(), signature.data(), signature.size());
  SIGNAL_UNREF(key);
  return rc == 1;
}

Signature64 KeyPair::Sign(const KeyPair& key_to_sign) const {
  uint8_t msg[33];
  msg[0] = kDjbType;
  std::memcpy(msg + 1, key_to_sign.Pub.data(), 32);
  return SignMessage(Priv, ByteView(msg, sizeof msg));
}

PreKey KeyPair::CreateSignedPreKey(uint32_t key_id) const {
  PreKey pk = NewPreKey(key_id);
  pk.Signature = Sign(pk);
  return pk;
}

}  // namespace pellix::keys
