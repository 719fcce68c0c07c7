/*
 * Checks DecodeDataURL against two tables: one pairs URLs with the bytes they carry, the other
 * pairs a URL and a limit with the exact error text.
 */
#include "base/data_url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DataURL, DecodesBothPayloadForms) {
  const struct {
    std::string url;
    std::string bytes;
  } cases[] = {
      {"data:text/plain,a+b%21", "a b!"},
      {"data:;base64,YWJj", "abc"},
      {"data:image/png;base64,YW\r\nJj", "abc"},  // line breaks inside base64 are skipped
      {"data:,", ""},
      {"data:text/plain,%e2%82%AC", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDataURL(c.url, 1024);
    // Stops at the first failing row, since *got may be read only on success.
    ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
    EXPECT_EQ(*got, c.bytes) << c.url;
  }
}

// The limit rows reach different checks. "abcde" with limit 4 passes the estimate (5 / 3 = 1) and
// is refused by its decoded size of 5. "YWJjZA==" with limit 3 is refused before decoding, as 8 /
// 4 * 3 = 6 exceeds 5.
TEST(DataURL, Errors) {
  const struct {
    std::string url;
    size_t max;
    std::string error;
  } cases[] = {
      {"data:text/plain;base64", 1024, "invalid data URL: missing comma separator"},
      {"data:;base64,YW=j", 1024, "invalid base64 data URL payload: illegal base64 data at input byte 2"},
      {"data:,100%", 1024, "invalid url-encoded data URL payload: invalid URL escape \"%\""},
      {"data:,%zz", 1024, "invalid url-encoded data URL payload: invalid URL escape \"%zz\""},
      {"data:,abcde", 4, "data URL payload exceeds 4 bytes"},
      {"data:;base64,YWJjZA==", 3, "data URL payload exceeds 3 bytes"},
      // Far beyond the limit: refused before anything is decoded.
      {"data:;base64," + std::string(4000, 'A'), 16, "data URL payload exceeds 16 bytes"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDataURL(c.url, c.max);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace base
