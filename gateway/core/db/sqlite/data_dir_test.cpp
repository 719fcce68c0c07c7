/*
 * Checks the resolution of data directories and the joining of paths as pure text; the directories
 * named need not exist. HOME and XDG_CONFIG_HOME are pinned per test, so the results do not depend
 * on the user's account.
 */
#include "gateway/core/db/sqlite/data_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testkit/scoped_env.h"

namespace tolm::gateway::core::sqlite {
namespace {

using testkit::ScopedEnv;


TEST(DataDirTest, ResolvesEachForm) {
  ScopedEnv home("HOME", "/home/ana");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  // The relative cases are compared with the directory the test really runs in, so it can start
  // from anywhere.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* raw;
    std::string want;
  } cases[] = {
      {"", "/cfg/tolm"},
      {"~", "/home/ana"},
      {"~/", "/home/ana"},
      {"~/data", "/home/ana/data"},
      {"~\\data", "/home/ana/data"},
      {"~data", "/home/ana/data"},
      {"~/a/../b/./c/", "/home/ana/b/c"},
      {"/srv//tolm/", "/srv/tolm"},
      {"/srv/x/../tolm", "/srv/tolm"},
      {"rel/dir", cwd + "/rel/dir"},
      {".", cwd},
  };
  for (const auto& c : cases) {
    auto got = resolveDataDir(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(DataDirTest, DefaultWithoutConfigDirFails) {
  // Without either variable there is no configuration directory to derive, and the error must keep
  // its stage prefix.
  ScopedEnv home("HOME", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  auto got = resolveDataDir("");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("sqlite store: resolve default data dir: ")) << got.error().Text();
}

TEST(DataDirTest, AnAbsoluteRightHandSideNeverResetsTheJoin) {
  // The concatenation gives "/home/ana//etc", and cleaning collapses the double separator.
  EXPECT_EQ(joinPath("/home/ana", "/etc"), "/home/ana/etc");
  EXPECT_EQ(joinPath("/home/ana", "../../etc"), "/etc");  // lexical, as cleaning a joined path does
  EXPECT_EQ(joinPath("/data", "tolm.db"), "/data/tolm.db");
  // An empty rel adds no separator, and the root keeps its own.
  EXPECT_EQ(joinPath("/", ""), "/");
}

}  // namespace
}  // namespace tolm::gateway::core::sqlite
