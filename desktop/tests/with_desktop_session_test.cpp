// scripts/with-desktop-session runs a command in a throw-away desktop session. Whatever the command's outcome, its
// exit code is the script's and the session's HOME is gone afterwards.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/sqlite/test_temp_dir.h"

namespace tolm::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(TOLM_DESKTOP_SOURCE_DIR).parent_path() / "scripts" / "with-desktop-session";

TEST(WithDesktopSession, TheThrowAwayHomeGoesWhenTheCommandEnds) {
  struct Case {
    const char* then;  // what the command does after it printed its HOME
    int code;
  } cases[] = {{"true", 0}, {"exit 3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then);
    base::sqlite::testing::TempDir tmp;
    const fs::path dir = fs::path(tmp.File("")).parent_path();
    const std::string cmd = "TMPDIR='" + dir.string() + "' '" + kScript.string() + "' sh -c 'echo \"$HOME\"; " +
                            c.then + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    ASSERT_FALSE(out.empty());
    const fs::path home = out.substr(0, out.find('\n'));
    EXPECT_EQ(home.parent_path(), dir) << home;
    EXPECT_TRUE(home.filename().string().starts_with("desktop-session.")) << home;
    EXPECT_FALSE(fs::exists(home)) << home;
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
}  // namespace tolm::desktop
