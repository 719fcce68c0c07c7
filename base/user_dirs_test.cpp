/*
 * Checks the order in which the sources of each directory are tried, by changing HOME and
 * XDG_CONFIG_HOME for the length of a scope.
 */
#include "base/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testkit/scoped_env.h"

namespace base {
namespace {

using testkit::ScopedEnv;

// Sets an environment variable for one test and puts the old value back.

TEST(UserDirsTest, ConfigDirFollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/ana");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/ana-config");
    EXPECT_EQ(UserConfigDir().value(), "/etc/ana-config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(UserConfigDir().value(), "/home/ana/.config");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(UserConfigDir().value(), "/home/ana/.config");
  EXPECT_EQ(UserHomeDir().value(), "/home/ana");
}

TEST(UserDirsTest, WithoutHomeConfigDirFailsAndHomeComesFromThePasswordDatabase) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_FALSE(UserConfigDir().has_value());
  // With HOME gone the answer comes from the entry of whoever runs the test, so only its presence
  // can be checked, not a fixed path.
  auto dir = UserHomeDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_FALSE(dir->empty());
}

}  // namespace
}  // namespace base
