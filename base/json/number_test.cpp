/*
 * Pins down what a number's text becomes in each numeric type and when it is refused. A table runs
 * each text through four codecs, ParseDouble is then tried directly on malformed text, and a small
 * record shows how a refusal surfaces as an error naming the field. The last test covers
 * AppendCompactFirst: where it stops and what it leaves in the output on failure.
 */
#include "base/json/number.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/compact_first.h"
#include "base/json/record.h"

namespace base::json {
namespace {

// What a number's text gives in each target type: its value, or a refusal (nullopt).
struct NumberCase {
  std::string text;
  std::optional<double> as_double;
  std::optional<int64_t> as_int64;
  std::optional<uint64_t> as_uint64;
  std::optional<int32_t> as_int32;
};

// Hands the text to the codec without compacting it, so the cases must hold no white space. Every
// failure becomes nullopt; the error itself is dropped.
template <class T>
std::optional<T> Read(const std::string& text) {
  T v{};
  if (!Codec<T>::Read(Input::FromCompact(text), v)) return std::nullopt;
  return v;
}

TEST(JsonNumbers, EdgeNumbersIntoEachTargetType) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  // An empty pair of braces means the type refuses the text. The integer types go by the form as
  // well as the value: 1e2 and 1.0 are whole numbers but only double takes them. "-0" is 0 for the
  // signed types and refused by uint64.
  const std::vector<NumberCase> cases = {
      // Beyond the largest double: no value at all, never infinity or 0.
      {"1e400", {}, {}, {}, {}},
      {"-1e400", {}, {}, {}, {}},
      {"1e309", {}, {}, {}, {}},
      {"1E400", {}, {}, {}, {}},
      {"1e+400", {}, {}, {}, {}},
      {"1.7976931348623159e308", {}, {}, {}, {}},
      {"1e99999999999999999999", {}, {}, {}, {}},
      {"1.7976931348623157e308", kMax, {}, {}, {}},
      {"-1.7976931348623157e308", -kMax, {}, {}, {}},
      // Below the smallest double: the nearest double (subnormal, or 0 with the sign).
      {"4.9e-324", kDenormMin, {}, {}, {}},
      {"2.5e-324", kDenormMin, {}, {}, {}},
      {"2e-324", 0.0, {}, {}, {}},
      {"1e-400", 0.0, {}, {}, {}},
      {"-1e-400", -0.0, {}, {}, {}},
      {"1e-99999999999999999999", 0.0, {}, {}, {}},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min(), {}, {}, {}},
      {"1e-320", 1e-320, {}, {}, {}},
      // Zeros and exponents.
      {"0", 0.0, 0, 0u, 0},
      {"-0", -0.0, 0, {}, 0},
      {"0e999999999", 0.0, {}, {}, {}},
      {"1e2", 100.0, {}, {}, {}},
      {"1E+2", 100.0, {}, {}, {}},
      {"2.5e-3", 0.0025, {}, {}, {}},
      {"1.0", 1.0, {}, {}, {}},
      // Integers at and beyond the 32- and 64-bit ranges.
      {"2147483647", 2147483647.0, 2147483647, 2147483647u, 2147483647},
      {"2147483648", 2147483648.0, 2147483648, 2147483648u, {}},
      {"-2147483648", -2147483648.0, -2147483648LL, {}, std::numeric_limits<int32_t>::min()},
      {"9223372036854775807", 9223372036854775807.0, kI64Max, 9223372036854775807u, {}},
      {"9223372036854775808", 9223372036854775808.0, {}, 9223372036854775808u, {}},
      {"-9223372036854775808", -9223372036854775808.0, kI64Min, {}, {}},
      {"-9223372036854775809", -9223372036854775809.0, {}, {}, {}},
      {"18446744073709551615", 18446744073709551615.0, {}, kU64Max, {}},
      {"18446744073709551616", 18446744073709551616.0, {}, {}, {}},
      {"99999999999999999999999", 1e23, {}, {}, {}},
      {"-1", -1.0, -1, {}, -1},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> d = Read<double>(c.text);
    // Has to be an ASSERT: the lines below dereference both optionals.
    ASSERT_EQ(d.has_value(), c.as_double.has_value());
    if (d) {
      EXPECT_EQ(*d, *c.as_double);
      // 0.0 == -0.0 holds, so only the sign bit tells "-1e-400" from "1e-400".
      EXPECT_EQ(std::signbit(*d), std::signbit(*c.as_double));
    }
    // Comparing the optionals checks the value and the refusal in one go.
    EXPECT_EQ(Read<int64_t>(c.text), c.as_int64);
    EXPECT_EQ(Read<uint64_t>(c.text), c.as_uint64);
    EXPECT_EQ(Read<int32_t>(c.text), c.as_int32);
  }
}

TEST(JsonNumbers, ParseDoubleTakesOnlyDecimalNumbers) {
  // "inf", "nan", "0x10" and "1 " contain characters that the filter rejects. "1e", "+1" and "e5"
  // pass the filter but are not read to their end by from_chars.
  for (const char* text : {"", "inf", "-inf", "infinity", "nan", "NaN", "0x10", "1e", "+1", "1 ", "e5"}) {
    EXPECT_EQ(ParseDouble(text), std::nullopt) << text;
  }
  EXPECT_EQ(ParseDouble("-12.5e1"), -125.0);
}

// One floating and one integer member, so that the same 1e400 can be refused by both codecs.
struct Place {
  double Latitude = 0;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{
        Field{.name = "Latitude", .key = "latitude", .member = &Place::Latitude},
        Field{.name = "Count", .key = "count", .member = &Place::Count},
    };
  }
};

TEST(JsonNumbers, AnOutOfRangeMemberIsAMismatchNamingTheField) {
  Place p;
  Status s = Unmarshal(R"({"latitude":1e400})", p);
  ASSERT_FALSE(s);
  // The message carries the JSON key, not the field's name, and the number as it was written.
  EXPECT_EQ(s.error().Text(), "json: cannot unmarshal number 1e400 into field latitude of type double");
  s = Unmarshal(R"({"count":1e400})", p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "json: cannot unmarshal number 1e400 into field count of type int64");
  // Too small is not an error: -1e-400 rounds to -0.0, and -0 is a plain 0 for the integer.
  ASSERT_TRUE(Unmarshal(R"({"latitude":-1e-400,"count":-0})", p));
  EXPECT_EQ(p.Latitude, 0.0);
  EXPECT_TRUE(std::signbit(p.Latitude));
}

TEST(JsonCompactFirst, CompactsTheFirstValueAndLeavesTheRestUnread) {
  struct Case {
    std::string text;
    std::string compact;  // empty: an error
    // An offset into the original text, not into the compacted one: the first case ends at 17
    // although its compact form has 11 characters. Not checked for error cases.
    size_t end;
  };
  const std::vector<Case> cases = {
      {R"( { "a" : [1, 2] } trailing garbage)", R"({"a":[1,2]})", 17},
      {R"({"a":1}{"b":2})", R"({"a":1})", 7},
      {"null x", "null", 4},
      {"12 ", "12", 2},
      {R"({"a":)", "", 0},
      {R"({"a" 1})", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Text already in the output shows that a success appends to it and a failure leaves it as it
    // was.
    std::string out = "kept";
    Result<size_t> end = AppendCompactFirst(out, c.text);
    if (c.compact.empty()) {
      EXPECT_FALSE(end);
      EXPECT_EQ(out, "kept");
      continue;
    }
    ASSERT_TRUE(end) << end.error().Text();
    EXPECT_EQ(*end, c.end);
    EXPECT_EQ(out, "kept" + c.compact);
  }
}

}  // namespace
}  // namespace base::json
