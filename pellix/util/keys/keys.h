// Curve25519 key pairs, one-time and signed pre-keys, and the XEdDSA signatures over them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::keys {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

// The Signal protocol's type byte of a Curve25519 public key.
inline constexpr uint8_t kDjbType = 0x05;

struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};

  // This pair's XEdDSA signature over 0x05 followed by the other pair's public key.
  Signature64 Sign(const KeyPair& key_to_sign) const;
  // A fresh key pair with `key_id`, signed by this (identity) key pair.
  struct PreKey CreateSignedPreKey(uint32_t key_id) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

struct PreKey : KeyPair {
  uint32_t KeyID = 0;
  std::optional<Signature64> Signature;  // only on signed pre-keys
};

// A fresh random pair; the private key is clamped as RFC 7748 describes.
KeyPair NewKeyPair();
// The pair of a private key, stored unchanged (X25519 clamps internally, so unclamped keys give the same public key).
KeyPair NewKeyPairFromPrivateKey(const Key32& priv);
// A one-time pre-key: a fresh pair with this id and no signature.
PreKey NewPreKey(uint32_t key_id);

// X25519(priv, pub); an all-zero result (a low-order public key) is refused.
base::Result<Key32> SharedSecret(const Key32& priv, const Key32& pub);

// XEdDSA signature of `message` with a Curve25519 private key.
Signature64 SignMessage(const Key32& priv, ByteView message);
// True when `signature` is a valid XEdDSA signature of `message` by the Curve25519 public key `pub`.
bool VerifySignature(const Key32& pub, ByteView message, ByteView signature);

}  // namespace pellix::keys
