#include "base/base32.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// RFC 4648 section 10 vectors, with and without padding.
TEST(Base32Test, StandardVectors) {
  const struct {
    std::string plain, padded, bare;
  } cases[] = {
      {"", "", ""},
      {"f", "MY======", "MY"},
      {"fo", "MZXQ====", "MZXQ"},
      {"foo", "MZXW6===", "MZXW6"},
      {"foob", "MZXW6YQ=", "MZXW6YQ"},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.plain, kBase32StdAlphabet), c.padded) << c.plain;
    EXPECT_EQ(Base32Encode(c.plain, kBase32StdAlphabet, '\0'), c.bare) << c.plain;
  }
}

// Another alphabet only changes which character each 5-bit group picks: 0x00 0x44 0x32 0x14 0xc7 splits into the
// groups 0 1 2 3 4 5 6 7, and ff ff ff ff ff into eight 31s.
TEST(Base32Test, CallerAlphabet) {
  constexpr std::string_view kDigitsFirst = "0123456789abcdefghijklmnopqrstuv";
  EXPECT_EQ(Base32Encode(std::string("\x00\x44\x32\x14\xc7", 5), kDigitsFirst), "01234567");
  EXPECT_EQ(Base32Encode(std::string(5, '\xff'), kDigitsFirst), "vvvvvvvv");
  EXPECT_THROW(Base32Encode("x", "short"), std::invalid_argument);
}

}  // namespace
}  // namespace base
