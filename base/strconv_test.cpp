/*
 * Pins down the limits ParseInt64 accepts and the exact wording of its errors.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseInt64Test, AcceptsSignsAndTheFullRange) {
  EXPECT_EQ(*ParseInt64("0"), 0);
  EXPECT_EQ(*ParseInt64("+17"), 17);
  EXPECT_EQ(*ParseInt64("-1"), -1);
  EXPECT_EQ(*ParseInt64("9223372036854775807"), INT64_MAX);
  // The negative limit is one larger in magnitude than the positive one.
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
}

TEST(ParseInt64Test, NamesTheInputInItsErrors) {
  EXPECT_EQ(ParseInt64("").error().Text(), "parsing \"\": invalid syntax");
  EXPECT_EQ(ParseInt64("-").error().Text(), "parsing \"-\": invalid syntax");
  EXPECT_EQ(ParseInt64("1x").error().Text(), "parsing \"1x\": invalid syntax");
  EXPECT_EQ(ParseInt64(" 1").error().Text(), "parsing \" 1\": invalid syntax");
  // 2^63 still fits the unsigned magnitude, so the final limit check rejects it.
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Text(), "parsing \"9223372036854775808\": value out of range");
  // Too large even for 64 unsigned bits, so this takes the overflow path inside the digit loop.
  EXPECT_EQ(ParseInt64("99999999999999999999999").error().Text(),
            "parsing \"99999999999999999999999\": value out of range");
}

}  // namespace
}  // namespace base
