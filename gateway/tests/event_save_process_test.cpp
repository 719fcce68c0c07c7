// The real program killed between the two rows of an event that a channel stores outside any unit of work: the
// event log and the outbox hold the event together or not at all, so no event is left that nothing dispatches.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kOrphans[] =
    "SELECT count(*) FROM shared_events e WHERE NOT EXISTS (SELECT 1 FROM shared_outbox o WHERE o.id = e.id)";

TEST(EventSaveProcess, AKillBetweenAnEventsTwoRowsLeavesNeitherAndTheNextConnectionIsDispatched) {
  base::sqlite::testing::TempDir dir;
  std::shared_ptr<base::sqlite::Database> db;
  std::string id;
  {
    GatewayProcess gw(dir, {"TOLM_ENV=e2e", "TOLM_TEST_HOLD_BETWEEN_EVENT_WRITES=channel.gateway_connected"},
                      TOLM_GATEWAY_TEST_BINARY);
    const int port = gw.WaitServing();
    ASSERT_GT(port, 0);
    db = OpenBesideGateway(dir.File("data/tolm.db"));
    id = CreateChannel(port, "held");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(testkit::HttpDo(port, "POST", "/api/channel/channels/" + id + "/connect", {}, "").status, 200);
    // The scripted channel stores its connection two seconds later, from its own task.
    ASSERT_TRUE(gw.ReadUntil("test build: holding between event writes")) << gw.Tail(20);
    gw.proc().Kill(SIGKILL);
    gw.proc().Wait(10s);
  }
  EXPECT_EQ(Count(*db, kOrphans), 0);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway_connected'"), 0);

  // The connection is not half-stored: connecting again stores it whole, and its handlers run.
  GatewayProcess again(dir, {"TOLM_ENV=e2e"});
  const int port = again.WaitServing();
  ASSERT_GT(port, 0);
  ASSERT_EQ(testkit::HttpDo(port, "POST", "/api/channel/channels/" + id + "/connect", {}, "").status, 200);
  ASSERT_TRUE(Within(again, 20s, [&] {
    return Count(*db, "SELECT count(*) FROM shared_outbox WHERE source = 'integration' AND name = "
                      "'integration.channel.connected'") == 1;
  })) << again.Tail(20);
  EXPECT_EQ(Count(*db, kOrphans), 0);
}

}  // namespace
}  // namespace tolm::gateway::testing
