/*
 * Checks equality, a differing last byte, and unequal lengths.
 */
#include "base/constant_time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ConstantTimeEqual, SameLengthAndSameBytesOnly) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret "));
  EXPECT_FALSE(ConstantTimeEqual("secret", ""));
  // The explicit lengths keep the bytes after the NUL in play; as C strings both would be "a".
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace base
