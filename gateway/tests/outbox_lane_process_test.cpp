// The real program's domain lane while a backlog of received messages drains, attacked from outside: killed,
// stopped, rows that fail among them, rows handled on their own at a batch's end, a writer of another process that
// holds the write lock, rows arriving in trickles. Every row goes out once (the projection and the published event
// count each once), in the order of its creation, and a failing row is dead-lettered at its fifth failure.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "gateway/tests/e2e_helpers.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kChat[] = "5511@s.whatsapp.net";
const std::string kLane = "SELECT count(*) FROM shared_outbox WHERE source = 'gateway' AND entity_id = ";

std::string receivedEnvelope(const std::string& channel, const std::string& eventID, const std::string& messageID,
                             const std::string& text) {
  return R"({"id":")" + eventID + R"(","entityId":")" + channel + R"(","ownerId":")" + kE2EOwner +
         R"(","time":"2024-05-06T07:08:09.123456789Z","name":"channel.message_received","payload":{"channelId":")" +
         channel + R"(","messageId":")" + messageID + R"(","internalMessageId":")" + base::Uuid::NewV4().String() +
         R"(","remoteId":")" + kChat + R"(","senderId":")" + kChat + R"(","fromMe":false,"author":"HUMAN",)"
         R"("isGroup":false,"timestamp":1714979289,"occurredAt":"2024-05-06T07:08:09Z",)"
         R"("observedAt":"2024-05-06T07:08:09Z","messageType":"TEXT","content":{"text":")" + text +
         R"("},"platform":"WHATSAPP","ownerId":")" + kE2EOwner + R"("}})";
}

struct Row {
  std::string name = "channel.message_received";
  std::string text = "backlog";
};

// Rows of the lane, created at first, first + 1, ..., in one transaction; their ids in creation order.
std::vector<std::string> store(base::sqlite::Database& db, const std::string& channel, const std::vector<Row>& rows,
                               int64_t first, const std::string& tag) {
  std::vector<std::string> ids;
  const base::Context ctx = base::Context::Background();
  auto tx = db.Begin(ctx);
  EXPECT_TRUE(tx);
  if (!tx) return ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string id = base::Uuid::NewV4().String();
    std::string payload;
    if (rows[i].name == "channel.message_received") {
      payload = receivedEnvelope(channel, id, tag + "-" + std::to_string(i), rows[i].text);
    } else {
      payload = R"({"id":")" + id + R"(","entityId":")" + channel + R"(","ownerId":")" + kE2EOwner +
                R"(","time":"2024-05-06T07:08:09Z","name":")" + rows[i].name + R"(","payload":{"channelId":")" +
                channel + R"(","ownerId":")" + kE2EOwner + R"("}})";
    }
    EXPECT_TRUE((*tx)->Exec(ctx,
                            "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                            "VALUES (?, ?, ?, ?, ?, 'gateway', ?)",
                            id, rows[i].name, channel, std::string(kE2EOwner), payload,
                            first + static_cast<int64_t>(i)));
    ids.push_back(id);
  }
  EXPECT_TRUE((*tx)->Commit());
  return ids;
}

std::vector<Row> messages(int n) { return std::vector<Row>(static_cast<size_t>(n)); }

// A gateway with a connected channel.
struct Live {
  explicit Live(base::sqlite::testing::TempDir& dir) : dir(dir) {
    start();
    if (port <= 0) return;
    db = OpenBesideGateway(dir.File("data/tolm.db"));
    channel = ConnectedChannel(*gw, port, "live");
  }
  void start() {
    gw = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{"TOLM_ENV=e2e"});
    port = gw->WaitServing();
  }
  int64_t count(const std::string& where) {
    return Count(*db, "SELECT count(*) FROM shared_outbox WHERE source = 'gateway' AND entity_id = '" + channel +
                          "' AND name = 'channel.message_received' AND " + where);
  }
  bool settled(std::chrono::seconds bound, int64_t rows) {
    return Within(*gw, bound, [&] { return count("processed_at IS NOT NULL") == rows; });
  }
  // Rows of the backlog processed out of creation order: a row processed before an older one.
  int64_t outOfOrder() {
    auto rows = db->Query(base::Context::Background(),
                          "SELECT processed_at FROM shared_outbox WHERE entity_id = ? AND name = "
                          "'channel.message_received' AND processed_at IS NOT NULL ORDER BY created_at, rowid",
                          channel);
    if (!rows) return -1;
    int64_t previous = 0, n = 0;
    for (const auto& r : *rows) {
      const int64_t at = *r.GetInt64(0);
      if (at < previous) ++n;
      previous = std::max(previous, at);
    }
    return n;
  }
  // The dispatcher's lines at warning or error level.
  std::vector<std::string> loud() const {
    std::vector<std::string> out;
    for (const auto& l : gw->Lines()) {
      const bool level = l.find(" ERR ") != std::string::npos || l.find(" WRN ") != std::string::npos;
      if (level && l.find("outbox") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  base::sqlite::testing::TempDir& dir;
  std::unique_ptr<GatewayProcess> gw;
  int port = 0;
  std::shared_ptr<base::sqlite::Database> db;
  std::string channel;
};

std::set<std::string> heldRows(Live& live) {
  std::set<std::string> held;
  auto rows = live.db->Query(base::Context::Background(),
                             "SELECT id FROM shared_outbox WHERE source = 'gateway' AND processed_at IS NULL AND "
                             "claimed_by IS NOT NULL");
  if (rows) {
    for (const auto& r : *rows) held.insert(*r.GetText(0));
  }
  return held;
}

// After the restart: every one of `backlog` received messages settled in creation order, stored and published
// once, and the claims the earlier process held (`held`) released by this one.
void expectEachMessageOnceInOrder(Live& live, const std::set<std::string>& held, int backlog) {
  ASSERT_TRUE(live.settled(60s, backlog)) << live.gw->Tail(20);
  EXPECT_EQ(live.outOfOrder(), 0);
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM gateway_messages"), backlog);
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE source = 'integration' AND name = "
                            "'integration.channel_message.received'"),
            backlog);
  if (held.empty()) return;
  const int at = live.gw->IndexOf("released claims of an earlier process");
  ASSERT_GE(at, 0);
  EXPECT_NE(live.gw->Lines()[at].find("rows=" + std::to_string(held.size())), std::string::npos)
      << live.gw->Lines()[at];
}

class KillMidDrain : public ::testing::TestWithParam<int> {};

TEST_P(KillMidDrain, RowsClaimedByTheKilledProcessGoFirstAfterTheRestartEachOnce) {
  constexpr int kBacklog = 3000;
  base::sqlite::testing::TempDir dir;
  Live live(dir);
  ASSERT_FALSE(live.channel.empty());
  store(*live.db, live.channel, messages(kBacklog), 1, "b");
  ASSERT_TRUE(Within(*live.gw, 60s, [&] { return live.count("processed_at IS NOT NULL") >= GetParam(); }, 1ms));
  live.gw->proc().Kill(SIGKILL);
  ASSERT_TRUE(live.gw->proc().Wait(10s));
  const std::set<std::string> held = heldRows(live);
  live.start();
  ASSERT_GT(live.port, 0);
  ASSERT_NO_FATAL_FAILURE(expectEachMessageOnceInOrder(live, held, kBacklog));
  EXPECT_EQ(live.count("attempts <> 0"), 0);
  EXPECT_EQ(live.loud(), std::vector<std::string>{});
}

// Killed in the first batches and well inside the backlog.
INSTANTIATE_TEST_SUITE_P(At, KillMidDrain, ::testing::Values(1, 1200));

TEST(OutboxLaneProcess, ATermMidDrainExitsZeroAndTheNextStartSendsTheRest) {
  constexpr int kBacklog = 3000;
  base::sqlite::testing::TempDir dir;
  Live live(dir);
  ASSERT_FALSE(live.channel.empty());
  store(*live.db, live.channel, messages(kBacklog), 1, "b");
  ASSERT_TRUE(Within(*live.gw, 60s, [&] { return live.count("processed_at IS NOT NULL") >= 400; }, 1ms));
  live.gw->proc().Kill(SIGTERM);
  live.gw->ReadToEnd(40s);
  ASSERT_EQ(live.gw->proc().Wait(10s), 0);
  EXPECT_EQ(live.loud(), std::vector<std::string>{});
  const std::set<std::string> held = heldRows(live);
  EXPECT_LT(live.count("processed_at IS NOT NULL"), kBacklog);
  live.start();
  ASSERT_NO_FATAL_FAILURE(expectEachMessageOnceInOrder(live, held, kBacklog));
}

// Rows whose published event the database refuses fail inside full batches: each failure is counted once, the rows
// around them go out once and in order, and the fifth failure dead-letters the row.
TEST(OutboxLaneProcess, RowsFailingInsideFullBatchesAreDeadLetteredAtTheFifthFailure) {
  base::sqlite::testing::TempDir dir;
  Live live(dir);
  ASSERT_FALSE(live.channel.empty());
  ASSERT_TRUE(live.db->Exec(base::Context::Background(),
                            "CREATE TRIGGER refuse BEFORE INSERT ON shared_outbox WHEN NEW.source = 'integration' AND "
                            "NEW.payload LIKE '%FAILME%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto rows = messages(400);
  const std::set<size_t> failing{0, 48, 49, 50, 99, 100, 149, 399};
  for (size_t i : failing) rows[i].text = "FAILME";
  store(*live.db, live.channel, rows, 1, "f");
  const int64_t good = 400 - static_cast<int64_t>(failing.size());
  ASSERT_TRUE(live.settled(60s, good)) << live.gw->Tail(20);
  for (int64_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(Within(*live.gw, 20s, [&] {
      return live.count("attempts = " + std::to_string(attempt)) == static_cast<int64_t>(failing.size());
    })) << live.gw->Tail(20);
    // The lease runs out at once.
    ASSERT_TRUE(live.db->Exec(base::Context::Background(),
                              "UPDATE shared_outbox SET lease_until = 1 WHERE attempts > 0 AND dead_at IS NULL"));
  }
  EXPECT_EQ(live.count("dead_at IS NOT NULL AND attempts = 5"), static_cast<int64_t>(failing.size()));
  EXPECT_EQ(live.count("processed_at IS NOT NULL"), good);
  EXPECT_EQ(live.outOfOrder(), 0);
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE source = 'integration' AND name = "
                            "'integration.channel_message.received'"),
            good);
}

// Rows handled on their own (their handler keeps its own commit) at the ends and starts of batches.
TEST(OutboxLaneProcess, RowsHandledOnTheirOwnAtBatchEndsKeepTheOrder) {
  base::sqlite::testing::TempDir dir;
  Live live(dir);
  ASSERT_FALSE(live.channel.empty());
  auto rows = messages(400);
  for (size_t i : {0, 48, 49, 50, 51, 99, 100, 101, 149, 150, 199, 399}) rows[i].name = "channel.gateway_connected";
  const int64_t before = Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_connected' "
                                         "AND processed_at IS NOT NULL");
  store(*live.db, live.channel, rows, 1, "o");
  ASSERT_TRUE(live.settled(60s, 388)) << live.gw->Tail(20);
  ASSERT_TRUE(Within(*live.gw, 20s, [&] {
    return Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_connected' AND "
                           "processed_at IS NOT NULL") == before + 12;
  }));
  EXPECT_EQ(live.outOfOrder(), 0);
  auto all = live.db->Query(base::Context::Background(),
                            "SELECT processed_at FROM shared_outbox WHERE entity_id = ? AND created_at < 1000 ORDER BY "
                            "created_at",
                            live.channel);
  ASSERT_TRUE(all);
  int64_t previous = 0, late = 0;
  for (const auto& r : *all) {
    const int64_t at = r.GetNullInt64(0)->value_or(0);
    if (at < previous) ++late;
    previous = std::max(previous, at);
  }
  EXPECT_EQ(late, 0);
  EXPECT_EQ(live.loud(), std::vector<std::string>{});
}

// A writer of another process takes the write lock and keeps it a while, again and again, while the backlog drains.
TEST(OutboxLaneProcess, AWriterOfAnotherProcessHoldingTheLockLosesNoRowAndBreaksNoOrder) {
  constexpr int kBacklog = 1000;
  base::sqlite::testing::TempDir dir;
  Live live(dir);
  ASSERT_FALSE(live.channel.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> held{0};
  std::thread holder([&] {
    auto other = OpenBesideGateway(dir.File("data/tolm.db"));
    const base::Context ctx = base::Context::Background();
    while (!stop) {
      auto tx = other->Begin(ctx);
      if (!tx) continue;
      (void)(*tx)->Exec(ctx, "UPDATE shared_outbox SET last_error = last_error WHERE rowid = 1");
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + (held % 7) * 60));
      (void)(*tx)->Commit();
      ++held;
      std::this_thread::sleep_for(std::chrono::milliseconds(held % 3));
    }
  });
  store(*live.db, live.channel, messages(kBacklog), 1, "h");
  const bool settled = live.settled(120s, kBacklog);
  stop = true;
  holder.join();
  ASSERT_TRUE(settled) << live.gw->Tail(20);
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(live.outOfOrder(), 0);
  EXPECT_EQ(live.count("attempts <> 0"), 0);
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM gateway_messages"), kBacklog);
  EXPECT_EQ(live.loud(), std::vector<std::string>{});
}

// A thousand rows from another process, a few at a time.
TEST(OutboxLaneProcess, AThousandRowsInTricklesAllGoOutInOrder) {
  base::sqlite::testing::TempDir dir;
  Live live(dir);
  ASSERT_FALSE(live.channel.empty());
  int stored = 0;
  int64_t created = 1;
  for (int burst = 0; stored < 1000; ++burst) {
    const int n = std::min(1000 - stored, 1 + (burst * 7) % 13);
    store(*live.db, live.channel, messages(n), created, "t" + std::to_string(burst));
    created += n;
    stored += n;
    (void)live.gw->ReadUntil(std::string(1, '\0'), std::chrono::milliseconds((burst * 11) % 40));
  }
  ASSERT_TRUE(live.settled(60s, 1000)) << live.gw->Tail(20);
  EXPECT_EQ(live.outOfOrder(), 0);
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM gateway_messages"), 1000);
  EXPECT_EQ(live.loud(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolm::gateway::testing
