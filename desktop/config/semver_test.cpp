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
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
      EXPECT_EQ(v->Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace tolm::desktop::config
