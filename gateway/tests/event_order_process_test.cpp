// The real program killed while its outbox dispatcher holds claimed rows, then started again on the same data
// directory: the rows of the dead process are handled first, so every row is handled in the order of its creation.
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/eventually.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = 2000;

TEST(EventOrderProcess, RowsClaimedByAKilledGatewayAreHandledBeforeYoungerOnesAfterTheRestart) {
  base::sqlite::testing::TempDir dir;
  std::shared_ptr<base::sqlite::Database> db;
  const base::Context ctx = base::Context::Background();
  const std::string backlog = "SELECT count(*) FROM shared_outbox WHERE source = 'gateway' AND entity_id = 'backlog'";
  const std::string claimed = backlog + " AND processed_at IS NULL AND claimed_by IS NOT NULL";
  const std::string processed = backlog + " AND processed_at IS NOT NULL";
  std::set<std::string> held;  // rows the killed process had claimed and not handled
  {
    GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
    const int port = gw.WaitServing();
    ASSERT_GT(port, 0);
    const std::string id = CreateChannel(port, "first");
    ASSERT_FALSE(id.empty());
    db = OpenBesideGateway(dir.File("data/tolm.db"));
    const std::string first =
        "SELECT count(*) FROM shared_outbox WHERE entity_id = '" + id + "' AND processed_at IS NOT NULL";
    ASSERT_TRUE(Within(gw, 10s, [&] { return Count(*db, first) == 1; }));

    // A backlog of copies of that real event, older than anything that follows; its handler logs one line each.
    auto source = db->QueryRow(ctx, "SELECT payload, owner_id, created_at FROM shared_outbox WHERE entity_id = ?", id);
    ASSERT_TRUE(source);
    const std::string payload = *source->GetText(0);
    const std::string owner = *source->GetText(1);
    const int64_t oldest = *source->GetInt64(2) - 10 * kBacklog;
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx);
    for (int i = 0; i < kBacklog; ++i) {
      ASSERT_TRUE((*tx)->Exec(ctx,
                              "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                              "VALUES (?, 'channel.channel_created', 'backlog', ?, ?, 'gateway', ?)",
                              base::Uuid::NewV4().String(), owner, payload, oldest + i));
    }
    ASSERT_TRUE((*tx)->Commit());

    // Nothing reads the gateway's output now: its log pipe fills and the dispatcher stalls inside a handler, with
    // the rest of its batch claimed. That is the state in which it is killed.
    int64_t last = -1;
    int steady = 0;
    ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
      const int64_t now = Count(*db, processed);
      steady = now == last ? steady + 1 : 0;
      last = now;
      return steady >= 50 && Count(*db, claimed) > 0;
    }));
    gw.proc().Kill(SIGKILL);
    ASSERT_TRUE(gw.proc().Wait(10s));
    auto rows = db->Query(ctx, "SELECT id FROM shared_outbox WHERE entity_id = 'backlog' AND processed_at IS NULL "
                               "AND claimed_by IS NOT NULL");
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) held.insert(*r.GetText(0));
    ASSERT_FALSE(held.empty());
    ASSERT_GT(Count(*db, backlog + " AND claimed_by IS NULL AND processed_at IS NULL"), 0);  // younger, unclaimed
  }

  // Restarted on the same data directory, with the dead process's leases still running.
  GatewayProcess again(dir, {"TOLM_ENV=e2e"});
  const int port = again.WaitServing();
  ASSERT_GT(port, 0);
  // The backlog's handlers log while the request runs: the output is read meanwhile so that neither stalls.
  auto second = std::async(std::launch::async, [&] { return CreateChannel(port, "second"); });
  ASSERT_TRUE(Within(again, 20s, [&] { return second.wait_for(0s) == std::future_status::ready; }));
  const std::string id = second.get();
  ASSERT_FALSE(id.empty());
  const std::string newest =
      "SELECT count(*) FROM shared_outbox WHERE entity_id = '" + id + "' AND processed_at IS NOT NULL";
  ASSERT_TRUE(Within(again, 20s, [&] { return Count(*db, newest) == 1; }));

  // By the time the newest event was handled, every older one was, the held ones included, in creation order.
  EXPECT_EQ(Count(*db, processed), kBacklog);
  auto rows = db->Query(ctx, "SELECT id, processed_at, attempts FROM shared_outbox WHERE entity_id = 'backlog' "
                             "ORDER BY created_at");
  ASSERT_TRUE(rows);
  int64_t previous = 0;
  size_t out_of_order = 0;
  for (const auto& r : *rows) {
    const auto at = *r.GetNullInt64(1);
    if (!at) continue;
    if (*at < previous) ++out_of_order;
    previous = std::max(previous, *at);
    EXPECT_EQ(*r.GetInt64(2), 0);
  }
  EXPECT_EQ(out_of_order, 0u);
  const std::string release = "INF sqlite outbox dispatcher: released claims of an earlier process";
  if (again.IndexOf(release) < 0) {
    ASSERT_TRUE(again.ReadUntil(release));
  }
  const int released = again.IndexOf(release);
  EXPECT_NE(again.Lines()[released].find("rows=" + std::to_string(held.size())), std::string::npos)
      << again.Lines()[released];
}

}  // namespace
}  // namespace tolm::gateway::testing
