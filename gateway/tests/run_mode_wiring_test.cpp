// Which WhatsApp parts each run mode builds: the normal mode opens the Pellix device store on the gateway's own file
// and keeps received media beside it; the scripted modes touch neither.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/sqlite/database.h"
#include "gateway/tests/gateway_process.h"

namespace tolm::gateway::testing {
namespace {

using base::sqlite::testing::TempDir;
using namespace std::chrono_literals;

int64_t PellixTables(const TempDir& dir) {
  auto db = base::sqlite::Database::Open(dir.File("data/tolm.db")).value();
  return db->QueryRow({}, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'pellix_%'")
      .value()
      .GetInt64(0)
      .value();
}

TEST(RunModeWiring, TheNormalModeOpensThePellixStoreAndTheScriptedModesDoNot) {
  struct Case {
    std::vector<std::string> env;
    bool pellix;
  };
  for (const Case& k : std::vector<Case>{{{}, true}, {{"TOLM_ENV=e2e"}, false}, {{"TOLM_ENV=integration"}, false}}) {
    SCOPED_TRACE(k.env.empty() ? "real" : k.env.front());
    TempDir dir;
    GatewayProcess gw(dir, k.env);
    ASSERT_GT(gw.WaitServing(), 0);
    gw.proc().Kill(SIGTERM);
    gw.ReadToEnd();
    EXPECT_EQ(gw.proc().Wait(10s), 0);
    EXPECT_EQ(gw.IndexOf("pellix sqlstore initialized (shared sqlite)") >= 0, k.pellix);
    EXPECT_EQ(gw.IndexOf("pellix store closing") >= 0, k.pellix);
    EXPECT_EQ(PellixTables(dir) > 0, k.pellix);
    EXPECT_EQ(std::filesystem::is_directory(dir.File("data/media")), k.pellix);
  }
}

}  // namespace
}  // namespace tolm::gateway::testing
