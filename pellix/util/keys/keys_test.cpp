/*
 * Checks X25519 against published vectors, the refusal of a low-order point, the clamping of new
 * private keys, and exactly which bytes a pre-key signature covers.
 */
#include "pellix/util/keys/keys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testkit/vectors.h"

namespace pellix::keys {
namespace {

// The hex must decode to at least 32 bytes, because memcpy copies that many without checking.
Key32 K(const std::string& hex) {
  Key32 k{};
  auto b = FromHex(hex).value();
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

TEST(Keys, Rfc7748X25519Vectors) {
  auto blocks = testkit::ReadVectors("asymmetric/X25519/rfc7748.txt");
  // With no blocks, the loop below would pass without testing anything.
  ASSERT_GE(blocks.size(), 2u);
  for (const auto& b : blocks) {
    auto shared = SharedSecret(K(b.at("INPUT_SCALAR")), K(b.at("INPUT_U")));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(Hex(*shared), b.at("OUTPUT_U"));
  }
}

TEST(Keys, LowOrderPointIsRefused) {
  // The zero point gives an all-zero result for any scalar.
  EXPECT_FALSE(SharedSecret(NewKeyPair().Priv, Key32{}).has_value());
}

TEST(Keys, NewKeyPairIsClampedAndReproducible) {
  for (int i = 0; i < 20; ++i) {
    KeyPair kp = NewKeyPair();
    EXPECT_EQ(kp.Priv[0] & 0x07, 0);
    EXPECT_EQ(kp.Priv[31] & 0x80, 0);
    EXPECT_EQ(kp.Priv[31] & 0x40, 0x40);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv).Pub, kp.Pub);
    Key32 unclamped = kp.Priv;
    // Sets bits that clamping clears. X25519 ignores them, so the public key must not change.
    unclamped[0] |= 0x07;
    unclamped[31] |= 0x80;
    EXPECT_EQ(NewKeyPairFromPrivateKey(unclamped).Pub, kp.Pub);
  }
}

TEST(Keys, SignedPreKeyVerifiesOverTypeBytePlusKey) {
  KeyPair identity = NewKeyPair();
  PreKey spk = identity.CreateSignedPreKey(1);
  ASSERT_TRUE(spk.Signature.has_value());
  EXPECT_EQ(spk.KeyID, 1u);
  Bytes msg{kDjbType};
  msg.insert(msg.end(), spk.Pub.begin(), spk.Pub.end());
  EXPECT_TRUE(VerifySignature(identity.Pub, msg, *spk.Signature));
  // The same signature must fail without the type byte, and below under another identity's key.
  EXPECT_FALSE(VerifySignature(identity.Pub, ByteView(spk.Pub), *spk.Signature));
  EXPECT_FALSE(VerifySignature(NewKeyPair().Pub, msg, *spk.Signature));
  // The library draws a fresh nonce per signature.
  EXPECT_NE(identity.Sign(spk), identity.Sign(spk));
  EXPECT_FALSE(NewPreKey(7).Signature.has_value());
}

}  // namespace
}  // namespace pellix::keys
