/*
 * Checks that wrapped and joined errors keep their texts, identity and payloads reachable through
 * the chain, and compares quoted strings with a table of expected outputs.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Coded {
  std::string code;
};

const Error& kSentinel = Error::Sentinel("not found");

TEST(Error, WrapKeepsTextAndChain) {
  Error e = Error::Wrap("sqlite store", Error::Wrap("open", kSentinel));
  EXPECT_EQ(e.Text(), "sqlite store: open: not found");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(Error::New("not found")));  // same text, other identity
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "open: not found");
}

TEST(Error, AsFindsPayloadDepthFirstThroughJoin) {
  Error inner = Error::With(Coded{"INNER"}, "inner");
  Error second = Error::With(Coded{"SECOND"}, "second");
  // The search goes down through "first" to INNER before it turns to SECOND, the next cause of the
  // join.
  Error joined = Error::Join({Error::Wrap("first", inner), second});
  EXPECT_EQ(joined.Text(), "first: inner\nsecond");
  const Coded* found = Error::Wrap("outer", joined).As<Coded>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "INNER");
  // Payload looks at the joined node alone, so neither cause's Coded is seen.
  EXPECT_EQ(joined.Payload<Coded>(), nullptr);
  EXPECT_EQ(Error::New("plain").As<Coded>(), nullptr);
}

TEST(Error, PayloadErrorKeepsCause) {
  Error e = Error::With(Coded{"X"}, "x", kSentinel);
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_NE(e.Payload<Coded>(), nullptr);
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\u007f")"},
      {"ação", "\"ação\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
