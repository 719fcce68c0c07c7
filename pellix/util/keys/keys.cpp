/*
 * Creates X25519 key pairs, derives shared secrets with OpenSSL, and signs and verifies through
 * the signal engine. New pairs get their public half from NewKeyPairFromPrivateKey, and a signed
 * pre-key is a plain pre-key with the identity's signature added. Failed key derivation or signing
 * aborts the process, whereas SharedSecret returns an error, since a bad public key can cause one.
 */
#include "pellix/util/keys/keys.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pellix/util/signal/context.h"
#include "pellix/util/signal/engine.h"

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
  // Clamping a little-endian scalar: the low three bits are cleared to make it a multiple of 8,
  // bit 255 is cleared and bit 254 set. A first byte of 0xFF becomes 0xF8, and a last byte of 0x80
  // becomes 0x40.
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  return NewKeyPairFromPrivateKey(priv);
}

PreKey NewPreKey(uint32_t key_id) {
  PreKey pk;
  // Assigns only the KeyPair part; Signature stays empty.
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = key_id;
  return pk;
}

base::Result<Key32> SharedSecret(const Key32& priv, const Key32& pub) {
  auto mine = PrivateKey(priv);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  // Stays null when the private key fails to load, so the single check below covers each step.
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
  auto signature = signal::Sign(signal::Context(), priv, message);
  if (!signature) Fatal("XEdDSA signing failed");
  return *signature;
}

bool VerifySignature(const Key32& pub, ByteView message, ByteView signature) {
  return signal::Verify(pub, message, signature);
}

Signature64 KeyPair::Sign(const KeyPair& key_to_sign) const {
  // The type byte comes first, so a verifier has to rebuild the same 33 bytes.
  uint8_t msg[33];
  msg[0] = kDjbType;
  std::memcpy(msg + 1, key_to_sign.Pub.data(), 32);
  return SignMessage(Priv, ByteView(msg, sizeof msg));
}

PreKey KeyPair::CreateSignedPreKey(uint32_t key_id) const {
  PreKey pk = NewPreKey(key_id);
  // The signature covers the public key but not KeyID.
  pk.Signature = Sign(pk);
  return pk;
}

}  // namespace pellix::keys
