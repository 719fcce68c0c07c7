// The real tolm-gateway in the end-to-end run mode, driven over HTTP as the daemon drives it: a channel is created,
// paired by the scripted gateway, synchronised, used to send, stopped and reconnected after a restart.
#include <chrono>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/eventually.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

constexpr const char* kOwner = kE2EOwner;

std::set<std::string> integrationNames(base::sqlite::Database& db) {
  std::set<std::string> out;
  auto rows = db.Query(base::Context::Background(), "SELECT name FROM shared_outbox WHERE source = 'integration'");
  if (!rows) return out;
  for (const auto& r : *rows) out.insert(*r.GetText(0));
  return out;
}

TEST(ChannelEndToEnd, PairsSyncsSendsStopsAndReconnectsAfterARestart) {
  base::sqlite::testing::TempDir dir;
  std::string id;
  {
    GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
    const int port = gw.WaitServing();
    ASSERT_GT(port, 0);
    const std::vector<std::pair<std::string, std::string>> owner{{"X-Owner-Id", kOwner}};

    auto created = testkit::HttpDo(port, "POST", "/api/channel/channels/whatsapp", owner, R"({"name":"sales"})");
    ASSERT_EQ(created.status, 201) << created.body;
    id = boost::json::parse(created.body).at("id").as_string().c_str();

    auto connect = testkit::HttpDo(port, "POST", "/api/channel/channels/" + id + "/connect", {}, "");
    ASSERT_EQ(connect.status, 200) << connect.body;
    EXPECT_EQ(connect.body, R"({"id":")" + id + R"(","state":"CONNECTING","qrCode":"tolm-e2e-qr-1"})" "\n");

    // Paired by the scripted gateway (2 s after the connect, then the outbox dispatcher handles the events at its
    // own pace; a generous bound for a loaded machine), with its account address.
    std::string got;
    ASSERT_TRUE(Within(gw, std::chrono::seconds(15), [&] {
      got = testkit::HttpDo(port, "GET", "/api/channel/channels/" + id, {}, "").body;
      return got.find(R"("status":"CONNECTED")") != std::string::npos;
    })) << got;
    EXPECT_NE(got.find(std::string(R"("ownerRemoteId":"mock-)") + kOwner + R"(@s.whatsapp.net")"), std::string::npos)
        << got;

    auto db = OpenBesideGateway(dir.File("data/tolm.db"));
    ASSERT_TRUE(Within(gw, std::chrono::seconds(15), [&] {
      return Count(*db, "SELECT count(*) FROM gateway_remotes WHERE remote_id IN "
                        "('5511999990001@s.whatsapp.net', '5511999990002@s.whatsapp.net')") == 2;
    }));
    const std::set<std::string> want{"integration.channel.connected", "integration.channel.sync_started",
                                     "integration.channel.sync_completed", "integration.channel.remotes_synced"};
    ASSERT_TRUE(Within(gw, std::chrono::seconds(15), [&] {
      auto names = integrationNames(*db);
      return std::includes(names.begin(), names.end(), want.begin(), want.end());
    }));

    auto sent = testkit::HttpDo(port, "POST", "/api/messaging/messages/text", {},
                                R"({"channelId":")" + id + R"(","remoteId":"5511999990001","text":"hello"})");
    EXPECT_EQ(sent.status, 201) << sent.body;
    EXPECT_NE(sent.body.find(R"("messageId":")"), std::string::npos);

    gw.proc().Kill(SIGTERM);
    EXPECT_TRUE(gw.ReadUntil("disconnecting all instances..."));
    EXPECT_TRUE(gw.proc().Wait(std::chrono::seconds(30)));

    // The stop stores one "channel.gateway_disconnected" for the pooled channel. Whether the outbox dispatcher
    // still handles it before it stops in turn is a matter of timing; when it did, the channel is stored as
    // DISCONNECTED and nothing would be left to reconnect, so it is put back to how it stood while it ran.
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_outbox WHERE source = 'gateway' AND "
                         "name = 'channel.gateway_disconnected' AND entity_id = '" + id + "'"),
              1);
    const std::string status = "SELECT status FROM gateway_channels WHERE id = '" + id + "'";
    auto stored = db->QueryRow(base::Context::Background(), status);
    ASSERT_TRUE(stored);
    const std::string was = *stored->GetText(0);
    ASSERT_TRUE(was == "CONNECTED" || was == "DISCONNECTED") << was;
    if (was == "DISCONNECTED") {
      ASSERT_TRUE(db->Exec(base::Context::Background(),
                           "UPDATE gateway_channels SET status = 'CONNECTED' WHERE id = '" + id + "'"));
    }
  }

  // The restarted gateway connects the channel that was live, after its delay, while it already serves.
  GatewayProcess again(dir, {"TOLM_ENV=e2e"});
  ASSERT_TRUE(again.ReadUntil("startup: reconnecting channels"));
  EXPECT_NE(again.Lines().back().find("count=1"), std::string::npos) << again.Lines().back();
  const int port = again.WaitServing();
  ASSERT_GT(port, 0);
  const auto served = std::chrono::steady_clock::now();
  ASSERT_TRUE(again.ReadUntil("channel registered in pool"));
  EXPECT_GE(std::chrono::steady_clock::now() - served, std::chrono::milliseconds(2500));
  EXPECT_NE(again.Lines().back().find(id), std::string::npos);
}

TEST(ChannelEndToEnd, DeletingAConnectedChannelDeadLettersNothing) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  const std::string id = ConnectedChannel(gw, port, "doomed");
  ASSERT_FALSE(id.empty());

  auto deleted = testkit::HttpDo(port, "DELETE", "/api/channel/channels/" + id, {}, "");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The delete disconnects the channel first, which stores its disconnect; the row is gone by the time it is handled.
  auto db = OpenBesideGateway(dir.File("data/tolm.db"));
  const std::string disconnect =
      "FROM shared_outbox WHERE source = 'gateway' AND name = 'channel.gateway_disconnected' AND entity_id = '" + id +
      "'";
  ASSERT_TRUE(Within(gw, std::chrono::seconds(15), [&] {
    return Count(*db, "SELECT count(*) " + disconnect + " AND (processed_at IS NOT NULL OR attempts > 0)") == 1;
  }));
  EXPECT_EQ(Count(*db, "SELECT count(*) " + disconnect + " AND attempts = 0 AND last_error IS NULL AND "
                       "dead_at IS NULL AND processed_at IS NOT NULL"),
            1);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_outbox WHERE attempts > 0 OR dead_at IS NOT NULL"), 0);
  EXPECT_EQ(testkit::HttpDo(port, "GET", "/api/channel/channels/" + id, {}, "").status, 404);
}

}  // namespace
}  // namespace tolm::gateway::testing
