// A standard Noise_XX_25519_AESGCM_SHA256 exchange computed by an independent tool, driven through our handshake
// primitives as the initiator.
#include <gtest/gtest.h>

#include <cstring>

#include "pellix/socket/noise_handshake.h"

namespace pellix::socket {
namespace {

Bytes H(std::string_view hex) { return FromHex(hex).value(); }

// The hex must give at least 32 bytes, as the copy takes 32 without looking at the length.
keys::Key32 K(std::string_view hex) {
  keys::Key32 k{};
  auto b = H(hex);
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

TEST(NoiseVector, StandardXXExchange) {
  auto s = keys::NewKeyPairFromPrivateKey(K("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));
  auto e = keys::NewKeyPairFromPrivateKey(K("2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3"));
  // The responder's 96 bytes: its ephemeral key (32), its encrypted static key (32 and a 16-byte
  // tag), then the tag of an empty payload.
  Bytes msg1 = H("64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484665393019dbd6f438795da206db0886610b261"
                 "08e424142c2e9b5fd1f7ea70cde8767ce62d7e3c0e9bcefe4ab872c0505b9e824df091b74ffe10a2b32809cab21f");

  Bytes name = ToBytes("Noise_XX_25519_AESGCM_SHA256");
  // The name has 28 characters. Noise pads a name of up to 32 bytes with zeros instead of hashing
  // it, so four zero bytes are added here.
  name.resize(32, 0);
  NoiseHandshake hs;
  hs.Start(name, {});
  // -> e (standard Noise also hashes the empty payload of the first message)
  EXPECT_EQ(Hex(e.Pub), "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  hs.Authenticate(e.Pub);
  hs.Authenticate({});
  // <- e, ee, s, es
  keys::Key32 re{};
  std::memcpy(re.data(), msg1.data(), 32);
  hs.Authenticate(re);
  // The ee step: it must come before the first Decrypt, which needs the key derived from it.
  ASSERT_TRUE(hs.MixSharedSecretIntoKey(e.Priv, re).has_value());
  auto rs_bytes = hs.Decrypt(ByteView(msg1).subspan(32, 48));
  ASSERT_TRUE(rs_bytes.has_value());
  keys::Key32 rs{};
  std::memcpy(rs.data(), rs_bytes->data(), 32);
  // The es step needs the static key just decrypted, and it changes the key again before the
  // payload at offset 80 is opened.
  ASSERT_TRUE(hs.MixSharedSecretIntoKey(e.Priv, rs).has_value());
  auto payload = hs.Decrypt(ByteView(msg1).subspan(80));
  ASSERT_TRUE(payload.has_value());
  EXPECT_TRUE(payload->empty());
  // -> s, se
  Bytes msg2 = hs.Encrypt(s.Pub);
  // The static key above went out under the key from es; only the empty payload below is sealed
  // after se is mixed in. Swapping the two would change both parts of the 64-byte result (48 and
  // 16).
  ASSERT_TRUE(hs.MixSharedSecretIntoKey(s.Priv, re).has_value());
  Bytes tail = hs.Encrypt({});
  msg2.insert(msg2.end(), tail.begin(), tail.end());
  EXPECT_EQ(Hex(msg2),
            "e610eadc4b00c17708bf223f29a66f02342fbedf6c0044736544b9271821ae40e70144cecd9d265dffdc5bb8e051c3f83db32a42"
            "5e04d8f510c58a43325fbc56");
  // Split: the initiator writes with the first key and reads with the second.
  auto [write, read] = ExtractAndExpand(hs.Salt(), {});
  // Both directions begin at counter 0. The same nonce serves twice only because the two keys
  // differ.
  auto iv = GenerateIV(0);
  EXPECT_EQ(Hex(gcmutil::Encrypt(write, iv, ToBytes("yellowsubmarine"), {}).value()),
            "9ea1da1ec3bfecfffab213e537ed1791bfa887dd9c631351b3f63d6315ab9a");
  EXPECT_EQ(Hex(gcmutil::Encrypt(read, iv, ToBytes("submarineyellow"), {}).value()),
            "217c5111fad7afde33bd28abaff3def88a57ab50515115d23a10f28621f842");
}

TEST(NoiseHandshake, StartCountersAndFailures) {
  Bytes name = ToBytes("Noise_XX_25519_AESGCM_SHA256");
  name.resize(32, 0);
  NoiseHandshake hs;
  hs.Start(name, WAConnHeader);
  // A 32-byte pattern becomes the salt as it is, while the 12-byte one below must not.
  EXPECT_EQ(hs.Salt(), name);
  NoiseHandshake other;
  other.Start(ToBytes("not 32 bytes"), {});
  EXPECT_NE(other.Salt(), ToBytes("not 32 bytes"));

  ASSERT_TRUE(hs.MixIntoKey(ToBytes("secret")).has_value());
  // An empty plaintext gives the bare tag; every operation moves the counter, a failed decryption too.
  EXPECT_EQ(hs.Counter(), 0u);
  EXPECT_EQ(hs.Encrypt({}).size(), 16u);
  EXPECT_EQ(hs.Counter(), 1u);
  Bytes before = hs.Hash();
  // Long enough to hold a tag (4 bytes and 16), so it is authentication that fails and not a
  // length check.
  auto bad = hs.Decrypt(Bytes(20, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "cipher: message authentication failed");
  EXPECT_EQ(hs.Counter(), 2u);
  // A rejected ciphertext must leave the running hash alone, although the counter has moved.
  EXPECT_EQ(hs.Hash(), before);
  auto low = hs.MixSharedSecretIntoKey(keys::NewKeyPair().Priv, keys::Key32{});
  ASSERT_FALSE(low.has_value());
  // A search from position 0 backwards matches only a prefix, which leaves the detail after it
  // open.
  EXPECT_EQ(low.error().Text().rfind("failed to do x25519 scalar multiplication: ", 0), 0u);
  EXPECT_EQ(Hex(GenerateIV(1)), "000000000000000000000001");
  // Four different bytes show the order: the highest byte of the counter comes first.
  EXPECT_EQ(Hex(GenerateIV(0x01020304)), "000000000000000001020304");
}

}  // namespace
}  // namespace pellix::socket
