/*
 * Checks the hash, HMAC, HKDF, GCM and CBC helpers against published test vectors, then their edge
 * cases and error texts. The vector tests read blocks of named hexadecimal fields, decode them
 * with a shared helper and compare results as lower-case hex. Minimum counts on the blocks read or
 * checked keep a vector test from passing when its file yields nothing or a filter skips
 * everything. The remaining tests build small inputs by hand, so that a single property decides
 * each outcome.
 */
#include <gtest/gtest.h>

#include "pellix/util/bytes.h"
#include "pellix/util/cbcutil/cbcutil.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/util/hashutil/hashutil.h"
#include "pellix/util/hkdfutil/hkdfutil.h"
#include "testkit/vectors.h"

namespace pellix {
namespace {

// A bad hex text is recorded as a failure and the test goes on with an empty value; the fatal
// ASSERT macros can't be used in a function that returns a value.
Bytes H(const std::string& hex) {
  auto b = FromHex(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
  auto blocks = testkit::ReadVectors("KDF/rfc-5869-HKDF-SHA256.txt");
  ASSERT_GE(blocks.size(), 3u);
  for (const auto& b : blocks) {
    auto okm = hkdfutil::SHA256(H(b.at("IKM")), H(b.at("salt")), H(b.at("info")),
                                static_cast<uint8_t>(std::stoi(b.at("L"))));
    EXPECT_EQ(Hex(okm), b.at("OKM")) << b.at("COUNT");
  }
}

TEST(Hash, Rfc4231HmacSha256AndNistSha256Vectors) {
  auto hmacs = testkit::ReadVectors("HMAC/rfc-4231-sha256.txt");
  ASSERT_GE(hmacs.size(), 6u);
  for (const auto& b : hmacs) {
    auto mac = hashutil::HMACSHA256(H(b.at("Key")), H(b.at("Msg")));
    // One case checks a truncated MAC; compare the prefix it gives.
    EXPECT_EQ(Hex(mac).substr(0, b.at("MD").size()), b.at("MD")) << b.at("Len");
  }
  auto digests = testkit::ReadVectors("hashes/SHA2/SHA256ShortMsg.rsp");
  ASSERT_GE(digests.size(), 60u);
  for (const auto& b : digests) {
    // Blocks without a message, such as those holding only header fields, have nothing to hash.
    if (!b.contains("Msg")) continue;
    size_t bits = std::stoul(b.at("Len"));
    // Len counts bits. At zero the message is empty, whatever the Msg field holds.
    Bytes msg = bits == 0 ? Bytes{} : H(b.at("Msg"));
    EXPECT_EQ(Hex(hashutil::SHA256(msg)), b.at("MD")) << bits;
  }
}

// HMAC fills a short key with zeros up to its block size, so an empty salt and 32 zero bytes act
// as the same key.
TEST(Hkdf, EmptySaltIsTheZeroSalt) {
  Bytes ikm(22, 0x0b);
  EXPECT_EQ(hkdfutil::SHA256(ikm, {}, {}, 32), hkdfutil::SHA256(ikm, Bytes(32, 0), {}, 32));
}

TEST(Gcm, NistEncryptVectorsWith96BitNonces) {
  auto blocks = testkit::ReadVectors("ciphers/AES/GCM/gcmEncryptExtIV256.rsp");
  size_t checked = 0;
  for (const auto& b : blocks) {
    if (!b.contains("Key") || b.at("section").find("IVlen = 96") == std::string::npos) continue;
    // 32 hex digits are a full 16-byte tag. Encrypt's output ends in a tag of that size, so
    // vectors with shorter tags would not match the comparison below.
    if (b.at("Tag").size() != 32) continue;
    Bytes key = H(b.at("Key")), iv = H(b.at("IV")), pt = H(b.at("PT")), ad = H(b.at("AAD"));
    auto ct = gcmutil::Encrypt(key, iv, pt, ad);
    ASSERT_TRUE(ct.has_value()) << ct.error().Text();
    EXPECT_EQ(Hex(*ct), b.at("CT") + b.at("Tag"));
    auto back = gcmutil::Decrypt(key, iv, *ct, ad);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, pt);
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(Gcm, SealsIntoAndOpensIntoACallersBuffer) {
  // The first 96-bit-nonce vector with a plaintext, sealed into the middle of a larger buffer and opened out of place.
  auto blocks = testkit::ReadVectors("ciphers/AES/GCM/gcmEncryptExtIV256.rsp");
  for (const auto& b : blocks) {
    if (!b.contains("Key") || b.at("section").find("IVlen = 96") == std::string::npos) continue;
    if (b.at("Tag").size() != 32 || b.at("PT").empty()) continue;
    Bytes key = H(b.at("Key")), iv = H(b.at("IV")), pt = H(b.at("PT")), ad = H(b.at("AAD"));
    auto aead = gcmutil::Prepare(key).value();
    // The seven 0xee bytes in front act as a guard: they must be unchanged after sealing, which
    // shows that nothing was written before the output view.
    Bytes framed(7 + pt.size() + gcmutil::kTagSize, 0xee);
    std::span<uint8_t> out(framed.data() + 7, pt.size() + gcmutil::kTagSize);
    ASSERT_TRUE(aead.SealTo(iv, pt, ad, out).has_value());
    EXPECT_EQ(Hex(out), b.at("CT") + b.at("Tag"));
    EXPECT_EQ(Hex(ByteView(framed).first(7)), "eeeeeeeeeeeeee");
    Bytes back(pt.size());
    ASSERT_TRUE(aead.OpenTo(iv, out, ad, back).has_value());
    EXPECT_EQ(back, pt);
    // Output views of the wrong size are refused.
    EXPECT_FALSE(aead.SealTo(iv, pt, ad, out.first(out.size() - 1)).has_value());
    EXPECT_FALSE(aead.OpenTo(iv, out, ad, std::span<uint8_t>(back).first(back.size() - 1)).has_value());
    // Flips one bit of the sealed data itself, since out is a view into framed. This has to follow
    // the successful opening above.
    out[0] ^= 1;
    auto tampered = aead.OpenTo(iv, out, ad, back);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_TRUE(tampered.error().Is(gcmutil::ErrAuthFailed));
    // One matching vector is enough, so the failure after the loop is reached only when none was
    // found.
    return;
  }
  FAIL() << "no vector with a plaintext";
}

TEST(Gcm, TamperingFailsWithTheAuthenticationText) {
  Bytes key(32, 7), iv(12, 1), ad = ToBytes("ad");
  auto ct = gcmutil::Encrypt(key, iv, ToBytes("hello"), ad).value();
  struct Case {
    Bytes key, iv, ct, ad;
  };
  Bytes flipped = ct;
  // Byte 2 lies within the five ciphertext bytes of "hello", in front of the tag.
  flipped[2] ^= 1;
  Bytes other_key(32, 8), other_iv(12, 2);
  // Each case changes exactly one of key, nonce, ciphertext and additional data, and all must give
  // the same text, so the error does not tell which input was wrong.
  for (const auto& c : {Case{other_key, iv, ct, ad}, Case{key, other_iv, ct, ad}, Case{key, iv, flipped, ad},
                        Case{key, iv, ct, ToBytes("other")}}) {
    auto r = gcmutil::Decrypt(c.key, c.iv, c.ct, c.ad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "cipher: message authentication failed");
  }
}

TEST(Gcm, RefusesNoncesOtherThan12Bytes) {
  Bytes key(32, 7);
  // 11 and 13 sit on either side of the accepted length. The expected text also shows that the
  // nonce length is reported rather than an authentication failure on the zero-filled input.
  for (size_t n : {0, 8, 11, 13, 16}) {
    auto r = gcmutil::Decrypt(key, Bytes(n, 0), Bytes(20, 0), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "invalid nonce length " + std::to_string(n) + " (expected 12)");
    EXPECT_FALSE(gcmutil::Encrypt(key, Bytes(n, 0), ToBytes("x"), {}).has_value());
  }
}

TEST(Gcm, BadKeySizeIsWrapped) {
  // The nonce has the accepted 12 bytes, leaving the key as the only invalid input.
  auto r = gcmutil::Encrypt(Bytes(5, 0), Bytes(12, 0), {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to initialize AES cipher: invalid key size 5");
}

TEST(Cbc, NistVectorsArePrefixesOfThePaddedCiphertext) {
  size_t checked = 0;
  for (const char* file : {"ciphers/AES/CBC/CBCMMT256.rsp", "ciphers/AES/CBC/CBCGFSbox256.rsp"}) {
    for (const auto& b : testkit::ReadVectors(file)) {
      if (b.at("section") != "[ENCRYPT]" || !b.contains("KEY")) continue;
      Bytes key = H(b.at("KEY")), iv = H(b.at("IV")), pt = H(b.at("PLAINTEXT"));
      Bytes iv_copy = iv;
      auto ct = cbcutil::Encrypt(key, ByteView(iv_copy), pt);
      ASSERT_TRUE(ct.has_value());
      // These plaintexts are whole blocks, so the padding adds exactly one more block of 16 bytes.
      ASSERT_EQ(ct->size(), pt.size() + 16);
      // In CBC a block depends only on the blocks before it, so the added padding block leaves the
      // published ciphertext unchanged at the front.
      EXPECT_EQ(Hex(ByteView(*ct).first(pt.size())), b.at("CIPHERTEXT"));
      // Decrypts inside ct, and back is a view of it, so the ciphertext comparison has to come
      // first and ct must outlive back.
      auto back = cbcutil::Decrypt(key, iv, *ct);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(Bytes(back->begin(), back->end()), pt);
      ++checked;
    }
  }
  EXPECT_GT(checked, 10u);
}

TEST(Cbc, PaddingAndRandomIV) {
  Bytes key(32, 3), iv(16, 4);
  // Even an empty plaintext gets a full block of padding, and a full block of plaintext grows to
  // two.
  EXPECT_EQ(cbcutil::Encrypt(key, ByteView(iv), {}).value().size(), 16u);
  EXPECT_EQ(cbcutil::Encrypt(key, ByteView(iv), Bytes(16, 1)).value().size(), 32u);
  auto with_random = cbcutil::Encrypt(key, std::nullopt, {}).value();
  // 16 bytes of drawn IV followed by one block of padding.
  ASSERT_EQ(with_random.size(), 32u);
  // Copied out because Decrypt writes over its input; the IV is still read from the untouched
  // original.
  Bytes rest(with_random.begin() + 16, with_random.end());
  auto back = cbcutil::Decrypt(key, ByteView(with_random).first(16), rest);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
  // Three bytes pad to one block of 16, and the ten spare bytes bring the capacity to at least 26.
  EXPECT_GE(cbcutil::Encrypt(key, ByteView(iv), ToBytes("abc")).value().capacity(), 26u);
}

TEST(Cbc, DecryptErrors) {
  Bytes key(32, 3), iv(16, 4);
  // 0 is refused for being empty, although it is a multiple of 16; 17 is refused for its
  // remainder.
  for (size_t n : {0, 17}) {
    Bytes ct(n, 0);
    auto r = cbcutil::Decrypt(key, iv, ct);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "ciphertext isn't a multiple of block size: " + std::to_string(n) + " / 16");
  }
  // A last plaintext byte of 0 removes nothing; one above the length is refused.
  Bytes block(16, 0);
  auto enc0 = cbcutil::Encrypt(key, ByteView(iv), block).value();
  // Encrypt made two blocks, the second being only padding. Cutting it off makes the last byte of
  // the caller's own block, 0 here, the one Decrypt reads as the padding length.
  enc0.resize(16);
  auto whole = cbcutil::Decrypt(key, iv, enc0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 16u);
  Bytes big(16, 0);
  big[15] = 200;
  auto enc1 = cbcutil::Encrypt(key, ByteView(iv), big).value();
  // With the padding block gone, the last byte read is 200, which exceeds the 16 bytes present.
  enc1.resize(16);
  auto bad = cbcutil::Decrypt(key, iv, enc1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "padding is greater then the length: 200 / 16");
}

}  // namespace
}  // namespace pellix
