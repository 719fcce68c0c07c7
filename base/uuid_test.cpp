/*
 * Compares name-based identifiers with fixed expected texts, checks the bits that mark version and
 * variant, and takes the text form through parsing and back. Malformed texts must be refused with
 * an error.
 */
#include "base/uuid.h"

#include <openssl/sha.h>

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UuidTest, NameBasedMatchesIndependentVectors) {
  const Uuid dns = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::NewV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");

  // Over 32 raw bytes: the SHA-256 of the five bytes "abc" with its quotes.
  const Uuid ns = *Uuid::Parse("a3bb189e-8bf9-3888-9912-ace4e6543002");
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The array holds six bytes with its terminating zero; the length 5 passed below keeps that zero
  // out of the hash.
  const char body[] = "\"abc\"";
  SHA256(reinterpret_cast<const unsigned char*>(body), 5, digest);
  const Uuid id = Uuid::NewV5(ns, std::span<const uint8_t>(digest, sizeof digest));
  EXPECT_EQ(id.String(), "747eebbc-d5d4-5ba9-aab2-8911e0f98b2a");
  EXPECT_EQ(id.Version(), 5);

  // Names up to 240 bytes are hashed directly, longer ones through a digest context: both sides of the bound.
  const std::string letters = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "abcdefghij";
    return s;
  }();
  // The first n of 400 letters are the name: 240 is the last size for the direct calls, 241 the
  // first for the context.
  const std::pair<size_t, std::string_view> cases[] = {
      {240, "241a05f7-a88c-5d20-89d0-bf1a04bd6291"},
      {241, "b42ad542-77de-5b42-84ee-a3af7ac46b5b"},
      {300, "1926e5cb-75f0-50e7-b53b-82d32dd3c2e0"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(Uuid::NewV5(dns, letters.substr(0, n)).String(), want) << n;
}

TEST(UuidTest, RandomHasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid u = Uuid::NewV4();
    const std::string s = u.String();
    EXPECT_EQ(u.Version(), 4);
    // Character 14 is the high digit of byte 6, where the version sits.
    EXPECT_EQ(s[14], '4');
    // Character 19 is the high digit of byte 8, whose top two bits are forced to 10: a random 0xff
    // becomes 0xbf and shows as b.
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, ParsesEitherCaseAndWritesLowerCase) {
  Result<Uuid> u = Uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(u->Bytes()[0], 0x6b);
  EXPECT_EQ(u->Bytes()[15], 0xc8);
  EXPECT_EQ(Uuid::FromBytes(u->Bytes()), *u);
  EXPECT_TRUE(Uuid().IsZero());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, RejectsOtherForms) {
  // The fourth and fifth texts have the right length of 36, so they get past the size check: one
  // fails on the digit g, the other on the missing hyphen at index 23.
  for (const char* text : {"", "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b810-9dad-11d1-80b400c04fd430c8-",
                           "6ba7b810-9dad-11d1-80b4-00c04fd430c"}) {
    EXPECT_FALSE(Uuid::Parse(text)) << text;
  }
  EXPECT_EQ(Uuid::Parse("abc").error().Text(), "invalid UUID length: 3");
}

}  // namespace
}  // namespace base
