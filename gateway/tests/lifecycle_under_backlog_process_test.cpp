// The test build of the real program in its end-to-end run mode, settling a backlog of received messages (whose
// handlers look the channel up in the pool inside the batch's transaction) while channels are restarted, logged out
// and deleted (which disconnect an instance, storing its disconnection) and other requests write, then stopped.
// Neither side may wait for the other: each restart answers at once, nothing else fails, every disconnection is
// stored, and the stop runs every hook and exits 0 within its grace.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 12000;
constexpr int kChats = 40;

// "channel.message_received" as the WhatsApp adapter stores it.
std::string receivedEnvelope(const std::string& eventID, const std::string& channel, const std::string& chat, int n) {
  return R"({"id":")" + eventID + R"(","entityId":")" + channel + R"(","ownerId":")" + kE2EOwner +
         R"(","time":"2024-05-06T07:08:09.123456789Z","name":"channel.message_received","payload":{"channelId":")" +
         channel + R"(","messageId":"BL)" + std::to_string(n) + R"(","internalMessageId":")" +
         base::Uuid::NewV4().String() + R"(","remoteId":")" + chat + R"(","senderId":")" + chat +
         R"(","fromMe":false,"author":"HUMAN","isGroup":false,"timestamp":1714979289,)"
         R"("occurredAt":"2024-05-06T07:08:09Z","observedAt":"2024-05-06T07:08:09Z","messageType":"TEXT",)"
         R"("content":{"text":"backlog"},"platform":"WHATSAPP","ownerId":")" + kE2EOwner + R"("}})";
}

void storeBacklog(base::sqlite::Database& db, const std::vector<std::string>& channels) {
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(base::sqlite::RunInTx(db, ctx, [&](const base::Context& tx) -> base::Status {
    for (int i = 0; i < kBacklog; ++i) {
      const std::string id = base::Uuid::NewV4().String();
      const std::string& channel = channels[i % channels.size()];
      const std::string chat = "55" + std::to_string(1100 + i % kChats) + "@s.whatsapp.net";
      auto r = db.ForContext(tx).Exec(tx,
                                      "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, "
                                      "created_at) VALUES (?, 'channel.message_received', ?, ?, ?, 'gateway', ?)",
                                      id, channel, std::string(kE2EOwner), receivedEnvelope(id, channel, chat, i),
                                      int64_t{1} + i);
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  }));
}

int64_t disconnections(base::sqlite::Database& db, const std::string& channel) {
  return Count(db, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway_disconnected' AND entity_id = '" +
                       channel + "'");
}

TEST(LifecycleUnderBacklogProcess, RestartsLogoutsDeletesAndTheStopGoThroughWhileMessagesAreSettled) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"}, TOLM_GATEWAY_TEST_BINARY);
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0) << gw.Tail(20);
  const std::vector<std::pair<std::string, std::string>> owner{{"X-Owner-Id", kE2EOwner}};
  std::vector<std::string> restarted, others;
  for (const char* name : {"restart-a", "restart-b"}) restarted.push_back(ConnectedChannel(gw, port, name));
  for (const char* name : {"logout", "delete", "kept"}) others.push_back(ConnectedChannel(gw, port, name));
  for (const auto& id : restarted) ASSERT_FALSE(id.empty()) << gw.Tail(20);
  for (const auto& id : others) ASSERT_FALSE(id.empty()) << gw.Tail(20);
  const std::string& loggedOut = others[0];
  const std::string& deleted = others[1];
  const std::string& kept = others[2];

  auto db = OpenBesideGateway(dir.File("data/tolm.db"));
  const std::string pending =
      "SELECT count(*) FROM shared_outbox WHERE name = 'channel.message_received' AND processed_at IS NULL";
  // The messages are for pooled channels: their handlers look the live instance up.
  storeBacklog(*db, {restarted[0], kept});

  // Writers that touch neither the restarted channels nor the backlog.
  std::atomic<bool> stop{false};
  std::atomic<int> serverErrors{0}, answered{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto created = testkit::HttpDo(port, "POST", "/api/channel/channels/whatsapp", owner,
                                     R"({"name":"writer-)" + std::to_string(i) + R"("})");
      auto deletedMessage = testkit::HttpDo(
          port, "DELETE", "/api/messaging/messages/delete", owner,
          R"({"channelId":")" + kept + R"(","remoteId":"5511@s.whatsapp.net","messageId":"W)" + std::to_string(i) +
              R"("})");
      for (int status : {created.status, deletedMessage.status}) {
        if (status >= 500 || status == 0) serverErrors.fetch_add(1);
      }
      answered.fetch_add(2);
    }
  });

  std::vector<int64_t> restartMillis;
  ASSERT_GT(Count(*db, pending), kBacklog / 2) << "the backlog was settled before the first restart";
  for (int round = 0; round < 4; ++round) {
    const std::string& id = restarted[round % 2];
    const auto sent = Clock::now();
    auto answer = testkit::HttpDo(port, "POST", "/api/channel/channels/" + id + "/restart", owner, "");
    restartMillis.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
    EXPECT_EQ(answer.status, 200) << answer.body;
    (void)Within(gw, 300ms, [] { return false; });  // paces the rounds while the output is read
  }
  const int64_t pendingAfterRestarts = Count(*db, pending);
  EXPECT_EQ(testkit::HttpDo(port, "DELETE", "/api/channel/channels/" + loggedOut + "/logout", owner, "").status, 200);
  EXPECT_EQ(testkit::HttpDo(port, "DELETE", "/api/channel/channels/" + deleted, owner, "").status, 200);
  stop = true;
  writer.join();

  // Far inside SQLite's busy time-out (5 s), which is what a restart waiting on the batch would take.
  std::string times;
  for (int64_t ms : restartMillis) times += std::to_string(ms) + " ms ";
  std::printf("restart answers: %s; backlog rows pending after the restarts: %lld of %d; other requests: %d\n",
              times.c_str(), static_cast<long long>(pendingAfterRestarts), kBacklog, answered.load());
  for (int64_t ms : restartMillis) EXPECT_LT(ms, 2000) << times;
  EXPECT_EQ(serverErrors.load(), 0);

  // The stop while the backlog is still being settled, or just after.
  const auto signalled = Clock::now();
  gw.proc().Kill(SIGTERM);
  gw.ReadToEnd(40s);
  auto code = gw.proc().Wait(5s);
  const auto stopSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  std::printf("stop: %.2f s\n", stopSeconds);
  ASSERT_TRUE(code.has_value()) << gw.Tail(30);
  EXPECT_EQ(*code, 0) << gw.Tail(30);
  EXPECT_LT(stopSeconds, 30.0);
  for (const char* hook : {"http server shutting down", "disconnecting all instances...",
                           "sqlite outbox dispatcher stopped", "mediators stopped", "sqlite store closing"}) {
    EXPECT_GE(gw.IndexOf(hook), 0) << hook << "\n" << gw.Tail(30);
  }
  EXPECT_LT(gw.IndexOf("database is locked"), 0) << gw.Tail(30);

  // One disconnection per instance taken out of the pool: by each restart, the logout, the delete and the stop.
  EXPECT_EQ(disconnections(*db, restarted[0]), 3);
  EXPECT_EQ(disconnections(*db, restarted[1]), 3);
  EXPECT_EQ(disconnections(*db, loggedOut), 1);
  EXPECT_EQ(disconnections(*db, deleted), 1);
  EXPECT_EQ(disconnections(*db, kept), 1);
}

}  // namespace
}  // namespace tolm::gateway::testing
