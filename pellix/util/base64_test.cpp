// Standard padded base64 of the library: the RFC 4648 test vectors both ways, and the texts it refuses, through all
// three decoding forms (bytes, text, into an existing text).
#include <gtest/gtest.h>

#include "pellix/util/bytes.h"

namespace pellix {
namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  struct Case {
    std::string_view plain, encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), std::optional<Bytes>(ToBytes(c.plain))) << c.encoded;
    EXPECT_EQ(Base64DecodeText(c.encoded), std::optional<std::string>(c.plain)) << c.encoded;
    // The text starts non-empty so that the comparison below shows the decoder replaces what was
    // there instead of appending to it.
    std::string into = "left over from before";
    ASSERT_TRUE(Base64DecodeInto(c.encoded, into)) << c.encoded;
    EXPECT_EQ(into, c.plain);
  }
}

TEST(Base64, EveryByteValueAndBothAlphabetEnds) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = Base64Encode(all);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  // 256 is 85 * 3 + 1, so the last byte, 0xff, is alone in its group and ends the text as "/w==".
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
  EXPECT_EQ(Base64Decode(text), std::optional<Bytes>(all));
  // "+" is 62 and "/" is 63, so the bits are 111110 111111 111110 111111, which regroup into the
  // bytes fb ff bf.
  EXPECT_EQ(Base64DecodeText("+/+/"), std::optional<std::string>("\xfb\xff\xbf"));
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  using std::string_view_literals::operator""sv;
  // The sv suffix on the last text keeps its embedded zero byte and so its length of 4. As a plain
  // literal it would end at "Zm" and be refused for its length, without testing the character.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "Zg", "Zg=", "Zm9vY", "Z===", "====", "Zg=a", "Z=g=", "=Zm9", "Zm9v=A==", "Zm9v Yg==",
           "Zm9-", "Zm9_", "Zm9vYg==Zm9v", "Zm\n9v", "Zm\0v"sv}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
    EXPECT_FALSE(Base64DecodeText(bad).has_value()) << bad;
    std::string into;
    EXPECT_FALSE(Base64DecodeInto(bad, into)) << bad;
  }
}

}  // namespace
}  // namespace pellix
