// GET /api/health against a live server over real SQLite files: readiness from the database alone, the newest
// channel's status as a diagnostic, 503 when the database does not answer.
#include <gtest/gtest.h>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/internal/shared/controllers/health/health.h"
#include "gateway/tests/frame_fixture.h"

namespace tolm::gateway::testing {
namespace {

using base::sqlite::testing::TempDir;
using shared::controllers::HealthController;
using namespace std::chrono_literals;

class HealthTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    store_ = core::sqlite::NewSqliteStore(dir_.File("data")).value();
  }
  void TearDown() override {
    FrameTest::TearDown();
    (void)store_->Close();
  }
  // A channel row as the daemon or the channel service would leave it (the check on status is off for this one
  // connection, so that a status outside the allowed set can be stored too).
  void AddChannel(const std::string& id, const std::string& status, int64_t updated_at) {
    auto raw = base::sqlite::Database::Open(store_->Path(), {.pragmas = {"ignore_check_constraints = ON"}}).value();
    ASSERT_TRUE(raw->Exec({},
                          "INSERT INTO gateway_channels (id, owner_id, platform, name, credentials, status, created_at, "
                          "updated_at) VALUES (?, 'o', 'WHATSAPP', 'n', '{}', ?, 0, ?)",
                          id, status, updated_at));
    (void)raw->Close();
  }

  TempDir dir_;
  std::shared_ptr<core::sqlite::SqliteStore> store_;
};

TEST_F(HealthTest, ReadyWithTheNewestChannelsStatusAsDiagnostic) {
  Serve({std::make_shared<HealthController>(store_->DB())});
  struct Step {
    std::function<void()> change;
    std::string body;
  };
  const std::vector<Step> steps{
      {[] {}, R"({"status":"ok","components":{"channel":{"status":"up","gate":false,"detail":"NONE"},)"
              R"("db":{"status":"up","gate":true}}})"},
      {[&] {
         AddChannel("a", "CONNECTED", 200);
         AddChannel("b", "DISCONNECTED", 100);
       },
       R"({"status":"ok","components":{"channel":{"status":"up","gate":false,"detail":"CONNECTED"},)"
       R"("db":{"status":"up","gate":true}}})"},
      {[&] { AddChannel("c", "", 300); },
       R"({"status":"ok","components":{"channel":{"status":"up","gate":false},"db":{"status":"up","gate":true}}})"},
  };
  for (const Step& step : steps) {
    step.change();
    // Owner, key and version headers change nothing.
    auto r = Do("GET", "/api/health", {{"X-Owner-Id", "x"}, {"apikey", "k"}, {"X-Api-Version", "9"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, step.body + "\n");
  }
  for (const auto& rec : logs_->Records()) EXPECT_NE(rec.message, "request");  // a public route is not logged
}

TEST_F(HealthTest, AClosedStoreAnswersNotReady) {
  Serve({std::make_shared<HealthController>(store_->DB())});
  ASSERT_TRUE(store_->Close());
  auto r = Do("GET", "/api/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"not_ready","components":{"channel":{"status":"up","gate":false,)"
                    R"("detail":"unreadable: sql: database is closed"},)"
                    R"("db":{"status":"down","gate":true,"detail":"sql: database is closed"}}})"
                    "\n");
}

TEST_F(HealthTest, ADatabaseThatDoesNotAnswerInTimeIsDown) {
  // One connection, held by a transaction: the probe cannot get one before its deadline.
  auto db = base::sqlite::Database::Open(store_->Path(), {.max_open = 1}).value();
  auto tx = db->Begin({}).value();
  Serve({std::make_shared<HealthController>(db, 100ms)});
  auto r = Do("GET", "/api/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"not_ready","components":{"channel":{"status":"up","gate":false,)"
                    R"("detail":"unreadable: context deadline exceeded"},)"
                    R"("db":{"status":"down","gate":true,"detail":"context deadline exceeded"}}})"
                    "\n");
  (void)tx->Rollback();
}

TEST_F(HealthTest, AnUnreadableChannelTableOnlyChangesTheDiagnostic) {
  auto bare = base::sqlite::Database::Open(dir_.File("bare.db")).value();
  Serve({std::make_shared<HealthController>(bare)});
  auto r = Do("GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","components":{"channel":{"status":"up","gate":false,)"
                    R"("detail":"unreadable: no such table: gateway_channels"},"db":{"status":"up","gate":true}}})"
                    "\n");
}

}  // namespace
}  // namespace tolm::gateway::testing
