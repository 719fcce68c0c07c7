/*
 * Runs two tables over the version type: one parses texts and prints them back, the other compares
 * pairs by semantic-version precedence.
 */
#include "desktop/config/semver.h"

#include <gtest/gtest.h>

namespace tolm::desktop::config {
namespace {

TEST(SemVer, ParsesTable) {
  struct Case {
    const char* text;
    bool ok;
    SemVer want;
  } cases[] = {
      {"0.7.1", true, {0, 7, 1, "", ""}},
      {"1.2.3-beta.1+build.5", true, {1, 2, 3, "beta.1", "build.5"}},
      {"10.0.0+x", true, {10, 0, 0, "", "x"}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-a..b", false, {}},
      {"v1.2.3", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto v = SemVer::Parse(c.text);
    // Fatal on a mismatch, because the checks below dereference v.
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
      EXPECT_EQ(v->Text(), c.text);
    }
  }
}


TEST(SemVer, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.7.1", "0.7.1", 0},          {"0.7.2", "0.7.1", 1},           {"0.8.0", "0.7.9", 1},
      {"1.0.0", "0.99.99", 1},        {"0.7.1-beta.1", "0.7.1", -1},   {"0.7.1+build.5", "0.7.1", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
  };
  // Numeric identifiers must compare as numbers: beta.2 sorts below beta.11, though as text "2"
  // would sort above "11".
  for (const auto& c : cases) {
    auto a = SemVer::Parse(c.a), b = SemVer::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(Compare(*a, *b), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, so 1 becomes -1 and 0 stays 0; Compare has to
    // return exactly these values, not just some positive or negative number.
    EXPECT_EQ(Compare(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tolm::desktop::config
