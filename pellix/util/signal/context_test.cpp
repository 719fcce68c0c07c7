// The crypto provider checked against published vectors through the library's own use of it, and XEdDSA through the
// library's verifier.
#include "pellix/util/signal/context.h"

#include <gtest/gtest.h>
#include <signal/hkdf.h>

#include <cstdlib>

#include "pellix/util/keys/keys.h"
#include "pellix/util/signal/engine.h"
#include "pellix/util/signal/handles.h"

namespace pellix::signal {
namespace {

TEST(SignalContext, HkdfOverTheProviderMatchesRfc5869) {
  // RFC 5869, test case 1: the library's HKDF runs on the provider's HMAC-SHA256.
  Context ctx;
  Ref<hkdf_context> hkdf;
  ASSERT_EQ(hkdf_create(hkdf.out(), 3, ctx.get()), 0);
  const Bytes ikm(22, 0x0b);
  const Bytes salt = *FromHex("000102030405060708090a0b0c");
  const Bytes info = *FromHex("f0f1f2f3f4f5f6f7f8f9");
  uint8_t* out = nullptr;
  ssize_t n = hkdf_derive_secrets(hkdf.get(), &out, ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
                                  info.size(), 42);
  ASSERT_EQ(n, 42);
  EXPECT_EQ(Hex(ByteView(out, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  std::free(out);
}

TEST(SignalContext, XEdDSASignaturesVerifyOnlyForTheirMessageAndKey) {
  Context ctx;
  keys::KeyPair signer = keys::NewKeyPair();
  keys::KeyPair other = keys::NewKeyPair();
  const Bytes message = ToBytes("message");
  auto signature = Sign(ctx, signer.Priv, message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(Verify(signer.Pub, message, *signature));
  EXPECT_FALSE(Verify(other.Pub, message, *signature));
  EXPECT_FALSE(Verify(signer.Pub, ToBytes("massage"), *signature));
  keys::Signature64 flipped = *signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(Verify(signer.Pub, message, flipped));
  EXPECT_FALSE(Verify(signer.Pub, message, ByteView(signature->data(), 63)));
  // The library draws a fresh nonce for each signature.
  EXPECT_NE(*Sign(ctx, signer.Priv, message), *signature);
}

}  // namespace
}  // namespace pellix::signal
