/*
 * Checks trimming of empty and all-space input, and lower-casing at the edges of A-Z.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StringsTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"", ""}, {" \t\r\n", ""}, {"  a b \n", "a b"}, {"x", "x"}, {"\vx\f", "x"}};
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "'" << c.in << "'";
}

TEST(StringsTest, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(AsciiLower("Image/PNG"), "image/png");
  // "@" and "[" sit just outside A-Z; the two leading bytes are one UTF-8 letter.
  EXPECT_EQ(AsciiLower("\xc3\x89Z@["), "\xc3\x89z@[");
}

}  // namespace
}  // namespace base
