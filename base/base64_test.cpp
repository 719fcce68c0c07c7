/*
 * Checks Base64 in both directions: known vectors must survive a round trip, the two forms must
 * differ in alphabet and padding, and malformed text must be refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// RFC 4648 section 10 vectors.
TEST(Base64Test, StandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

// The bytes fb ff fe split into 62 63 63 62, the two values on which the alphabets differ.
TEST(Base64Test, RawURLAlphabetWithoutPadding) {
  const std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(Base64Encode(bytes), "+//+");
  EXPECT_EQ(Base64Encode(bytes, Base64::kRawURL), "-__-");
  EXPECT_EQ(Base64Encode("fo", Base64::kRawURL), "Zm8");
  EXPECT_EQ(*Base64Decode("Zm8", Base64::kRawURL), "fo");
  EXPECT_EQ(*Base64Decode("-__-", Base64::kRawURL), bytes);
}

// Covers wrong length, too much padding, stray low bits, white space, and symbols or padding of
// the other form.
TEST(Base64Test, RejectsMalformedInput) {
  const std::pair<std::string, Base64> bad[] = {
      {"Zg=", Base64::kStd},  {"Zg", Base64::kStd},   {"Z===", Base64::kStd}, {"Zh==", Base64::kStd},
      {"Zm9v\n", Base64::kStd}, {"-__-", Base64::kStd}, {"Zm8=", Base64::kRawURL}, {"+//+", Base64::kRawURL},
      {"Zm9vY", Base64::kRawURL},
  };
  for (const auto& [text, form] : bad) EXPECT_FALSE(Base64Decode(text, form).has_value()) << text;
  // The length is a multiple of four, so the main decoding loop finds the '!'.
  EXPECT_EQ(Base64Decode("Zm9v!A==").error().Text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace base
