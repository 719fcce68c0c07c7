// The real program stopped in order while it settles a backlog of received messages, then started again on the same
// data directory: the channels that were live come back, and the stop says nothing of failures that it caused.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kChat[] = "5511@s.whatsapp.net";

// A received message as the WhatsApp adapter stores it: the envelope of "channel.message_received".
std::string receivedEnvelope(const std::string& channel, const std::string& eventID, const std::string& messageID) {
  return R"({"id":")" + eventID + R"(","entityId":")" + channel + R"(","ownerId":")" + kE2EOwner +
         R"(","time":"2024-05-06T07:08:09.123456789Z","name":"channel.message_received","payload":{"channelId":")" +
         channel + R"(","messageId":")" + messageID + R"(","internalMessageId":")" + base::Uuid::NewV4().String() +
         R"(","remoteId":")" + kChat + R"(","senderId":")" + kChat + R"(","fromMe":false,"author":"HUMAN",)"
         R"("isGroup":false,"timestamp":1714979289,"occurredAt":"2024-05-06T07:08:09Z",)"
         R"("observedAt":"2024-05-06T07:08:09Z","messageType":"TEXT","content":{"text":"oi"},"platform":"WHATSAPP",)"
         R"("ownerId":")" + kE2EOwner + R"("}})";
}

// n received messages of the channel waiting in the domain lane, in one transaction.
void storeBacklog(base::sqlite::Database& db, const std::string& channel, int n, const std::string& tag) {
  auto tx = db.Begin(base::Context::Background());
  ASSERT_TRUE(tx);
  for (int i = 0; i < n; ++i) {
    const std::string id = base::Uuid::NewV4().String();
    ASSERT_TRUE((*tx)->Exec(base::Context::Background(),
                            "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                            "VALUES (?, 'channel.message_received', ?, ?, ?, 'gateway', ?)",
                            id, channel, std::string(kE2EOwner),
                            receivedEnvelope(channel, id, tag + "-" + std::to_string(i)), int64_t{i + 1}));
  }
  ASSERT_TRUE((*tx)->Commit());
}

std::string channelStatus(int port, const std::string& id) {
  auto got = testkit::HttpDo(port, "GET", "/api/channel/channels/" + id, {}, "");
  if (got.status != 200) return "";
  return boost::json::parse(got.body).at("status").as_string().c_str();
}

// A gateway with a live channel and its chat, ready to be stopped under load.
struct LiveChannel {
  explicit LiveChannel(base::sqlite::testing::TempDir& dir) : dir(dir) {
    gw = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{"TOLM_ENV=e2e"});
    port = gw->WaitServing();
    if (port <= 0) return;
    db = OpenBesideGateway(dir.File("data/tolm.db"));
    id = ConnectedChannel(*gw, port, "live");
  }
  // Stops the gateway as its supervisor does and reads its output to the end; its exit status.
  std::optional<int> stop() {
    gw->proc().Kill(SIGTERM);
    gw->ReadToEnd(40s);
    return gw->proc().Wait(10s);
  }
  void start() {
    gw = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{"TOLM_ENV=e2e"});
    port = gw->WaitServing();
  }

  base::sqlite::testing::TempDir& dir;
  std::unique_ptr<GatewayProcess> gw;
  int port = 0;
  std::shared_ptr<base::sqlite::Database> db;
  std::string id;
};

TEST(StopRestartProcess, EveryStopUnderLoadLeavesTheLiveChannelToTheNextStartToReconnect) {
  base::sqlite::testing::TempDir dir;
  LiveChannel live(dir);
  ASSERT_GT(live.port, 0);
  ASSERT_FALSE(live.id.empty()) << live.gw->Tail(20);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    storeBacklog(*live.db, live.id, 200, "r" + std::to_string(round));
    ASSERT_EQ(live.stop(), 0) << live.gw->Tail(20);
    live.start();
    ASSERT_GT(live.port, 0);
    const int at = live.gw->IndexOf("startup: reconnecting channels");
    ASSERT_GE(at, 0) << live.gw->Tail(20);
    EXPECT_NE(live.gw->Lines()[at].find("count=1"), std::string::npos) << live.gw->Lines()[at];
    // Every disconnection that a stop stored is settled, and the start has connected the channel once more.
    ASSERT_TRUE(Within(*live.gw, 30s, [&] {
      return Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_disconnected' AND "
                             "processed_at IS NULL") == 0 &&
             Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_connected' AND "
                             "processed_at IS NOT NULL") == round + 1 &&
             channelStatus(live.port, live.id) == "CONNECTED";
    })) << live.gw->Tail(20);
  }
  // The stops never stored the channel as disconnected, and the daemon heard of each of them.
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM shared_events WHERE name = 'channel.channel_disconnected'"), 0);
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_disconnected'"), 3);
  EXPECT_EQ(Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE name = 'integration.channel.disconnected'"), 3);
}

// Lines at warning or error level that tell of a cancellation.
std::vector<std::string> cancellationComplaints(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const bool loud = line.find(" ERR ") != std::string::npos || line.find(" WRN ") != std::string::npos;
    const bool cancelled = line.find("canceled") != std::string::npos ||
                           line.find("interrupted") != std::string::npos ||
                           line.find("deadline exceeded") != std::string::npos;
    if (loud && cancelled) out.push_back(line);
  }
  return out;
}

TEST(StopRestartProcess, AStopUnderABacklogLogsNoCancellationAsAFailure) {
  base::sqlite::testing::TempDir dir;
  LiveChannel live(dir);
  ASSERT_GT(live.port, 0);
  ASSERT_FALSE(live.id.empty()) << live.gw->Tail(20);
  storeBacklog(*live.db, live.id, 4000, "backlog");
  // Well inside the backlog: its handlers are at work when the stop cancels them.
  ASSERT_TRUE(Within(*live.gw, 20s, [&] {
    return Count(*live.db, "SELECT count(*) FROM gateway_messages") >= 100;
  }));
  const size_t before = live.gw->Lines().size();
  ASSERT_EQ(live.stop(), 0) << live.gw->Tail(20);
  const std::vector<std::string> stopLines(live.gw->Lines().begin() + static_cast<ptrdiff_t>(before),
                                           live.gw->Lines().end());
  ASSERT_NE(live.gw->IndexOf("sqlite outbox dispatcher stopped"), -1) << live.gw->Tail(20);
  EXPECT_EQ(cancellationComplaints(stopLines), std::vector<std::string>{});
  // Not every row was settled before the stop: the test stopped a backlog, not an idle gateway.
  EXPECT_GT(Count(*live.db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.message_received' AND "
                            "processed_at IS NULL"),
            0);
}

}  // namespace
}  // namespace tolm::gateway::testing
