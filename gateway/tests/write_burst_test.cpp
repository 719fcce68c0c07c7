// The shipped program in its scripted mode under a burst of writes with no other writer at all: thousands of
// clients, one connection each, asking at the same moment. The writers wait for SQLite's write lock in turn, so
// every one is answered and stored, however long the line, as long as it moves.
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "gateway/tests/write_burst.h"

namespace tolm::gateway::testing {
namespace {

TEST(WriteBurst, TwoThousandConcurrentWritesAreAllAnsweredAndStored) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0) << gw.Tail(20);
  const std::string channel = ConnectedChannel(gw, port, "burst");
  ASSERT_FALSE(channel.empty()) << gw.Tail(20);

  constexpr int kWrites = 2000;
  const BurstAnswers answers = DeleteBurst(gw, port, channel, kWrites, "BURST");
  EXPECT_EQ(answers.server_errors, 0) << answers.first_server_error;
  EXPECT_EQ(answers.other, 0);
  EXPECT_EQ(answers.ok, kWrites);

  auto db = OpenBesideGateway(dir.File("data/tolm.db"));
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.message_deleted' AND "
                       "payload LIKE '%\"messageId\":\"BURST%'"),
            kWrites);
}

}  // namespace
}  // namespace tolm::gateway::testing
