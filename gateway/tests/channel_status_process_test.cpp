// The real program in its end-to-end run mode, stopped right after the user acted on channels and started again on
// the same data directory: each channel comes back as the user left it, whatever the dispatcher had settled of its
// connection events when the stop came, and a stop that begins before the start-up reconnection lets none begin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "base/unique_fd.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kChat[] = "5511999990001@s.whatsapp.net";
constexpr char kNotPooled[] = "message_received: channel not in pool, IsGroup may be inaccurate";

// A received message as the WhatsApp adapter stores it: the envelope of "channel.message_received".
std::string receivedEnvelope(const std::string& channel, const std::string& eventID, int n) {
  return R"({"id":")" + eventID + R"(","entityId":")" + channel + R"(","ownerId":")" + kE2EOwner +
         R"(","time":"2024-05-06T07:08:09.123456789Z","name":"channel.message_received","payload":{"channelId":")" +
         channel + R"(","messageId":"BL)" + std::to_string(n) + R"(","internalMessageId":")" +
         base::Uuid::NewV4().String() + R"(","remoteId":")" + kChat + R"(","senderId":")" + kChat +
         R"(","fromMe":false,"author":"HUMAN","isGroup":false,"timestamp":1714979289,)"
         R"("occurredAt":"2024-05-06T07:08:09Z","observedAt":"2024-05-06T07:08:09Z","messageType":"TEXT",)"
         R"("content":{"text":"backlog"},"platform":"WHATSAPP","ownerId":")" + kE2EOwner + R"("}})";
}

// n received messages of the channel waiting in the domain lane ahead of anything stored later, in one transaction.
void storeBacklog(base::sqlite::Database& db, const std::string& channel, int n) {
  auto tx = db.Begin(base::Context::Background());
  ASSERT_TRUE(tx);
  for (int i = 0; i < n; ++i) {
    const std::string id = base::Uuid::NewV4().String();
    ASSERT_TRUE((*tx)->Exec(base::Context::Background(),
                            "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                            "VALUES (?, 'channel.message_received', ?, ?, ?, 'gateway', ?)",
                            id, channel, std::string(kE2EOwner), receivedEnvelope(channel, id, i), int64_t{i + 1}));
  }
  ASSERT_TRUE((*tx)->Commit());
}

std::string statusOf(int port, const std::string& id) {
  auto got = testkit::HttpDo(port, "GET", "/api/channel/channels/" + id, {}, "");
  if (got.status != 200) return "HTTP " + std::to_string(got.status);
  return boost::json::parse(got.body).at("status").as_string().c_str();
}

int64_t events(base::sqlite::Database& db, const std::string& name, const std::string& channel) {
  return Count(db, "SELECT count(*) FROM shared_events WHERE name = '" + name + "' AND entity_id = '" + channel + "'");
}

constexpr char kPendingMessages[] =
    "SELECT count(*) FROM shared_outbox WHERE name = 'channel.message_received' AND processed_at IS NULL";
constexpr char kPendingConnectionEvents[] =
    "SELECT count(*) FROM shared_outbox WHERE name IN ('channel.gateway_connected', 'channel.gateway_disconnected', "
    "'channel.gateway_logged_out') AND processed_at IS NULL";

class ChannelStatusProcess : public ::testing::Test {
 protected:
  void start() {
    gw = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{"TOLM_ENV=e2e"});
    port = gw->WaitServing();
    ASSERT_GT(port, 0) << gw->Tail(20);
    if (!db) db = OpenBesideGateway(dir.File("data/tolm.db"));
  }
  // Stops the gateway as its supervisor does; its exit status.
  std::optional<int> stop() {
    gw->proc().Kill(SIGTERM);
    gw->ReadToEnd(45s);
    return gw->proc().Wait(10s);
  }
  // New channels, connected together and paired by the scripted gateway.
  std::vector<std::string> connected(const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    for (const auto& name : names) {
      ids.push_back(CreateChannel(port, name));
      EXPECT_FALSE(ids.back().empty()) << name;
      EXPECT_EQ(testkit::HttpDo(port, "POST", "/api/channel/channels/" + ids.back() + "/connect", {}, "").status, 200);
    }
    EXPECT_TRUE(Within(*gw, 20s, [&] {
      for (const auto& id : ids) {
        if (statusOf(port, id) != "CONNECTED") return false;
      }
      return true;
    })) << gw->Tail(20);
    return ids;
  }
  // The count that start-up's reconnection announced.
  std::string reconnectCount() {
    const int at = gw->IndexOf("startup: reconnecting channels");
    if (at < 0) return "none";
    const std::string& line = gw->Lines()[at];
    const size_t from = line.find("count=");
    if (from == std::string::npos) return line;
    const size_t digits = from + 6;
    return line.substr(digits, line.find_first_not_of("0123456789", digits) - digits);
  }
  void logout(const std::string& id) {
    EXPECT_EQ(testkit::HttpDo(port, "DELETE", "/api/channel/channels/" + id + "/logout", {}, "").status, 200);
  }
  // Paces the steps the test times to the millisecond, reading the output meanwhile.
  void pause(std::chrono::milliseconds d) { (void)Within(*gw, d, [] { return false; }, 1ms); }

  base::sqlite::testing::TempDir dir;
  std::unique_ptr<GatewayProcess> gw;
  int port = 0;
  std::shared_ptr<base::sqlite::Database> db;
};

TEST_F(ChannelStatusProcess, EachStartBringsTheChannelsBackAsTheUserLeftThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  // kept: live throughout; restarted: restarted just before the stop; logged out 300, 50 and 0 ms before it.
  const auto ids = connected({"kept", "restarted", "out-300", "out-50", "out-0"});
  const std::string& kept = ids[0];
  const std::string& restarted = ids[1];
  const std::map<int, std::string> loggedOut{{300, ids[2]}, {50, ids[3]}, {0, ids[4]}};
  const std::string pairing = CreateChannel(port, "pairing");
  ASSERT_FALSE(pairing.empty());

  // Round 1. The restart's disconnection of the old instance is settled behind a few rows, after the restart stored
  // the new connection as CONNECTING, and the stop comes before the new connection's own event.
  storeBacklog(*db, kept, 300);
  ASSERT_EQ(testkit::HttpDo(port, "POST", "/api/channel/channels/" + restarted + "/restart", {}, "").status, 200);
  ASSERT_TRUE(Within(*gw, 10s, [&] {
    return Count(*db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_disconnected' AND "
                      "entity_id = '" + restarted + "' AND processed_at IS NOT NULL") == 1;
  })) << gw->Tail(20);
  // A first pairing under way: connect answered a code, and the stop cuts the pairing.
  auto pairingAnswer = testkit::HttpDo(port, "POST", "/api/channel/channels/" + pairing + "/connect", {}, "");
  ASSERT_EQ(pairingAnswer.status, 200);
  ASSERT_NE(pairingAnswer.body.find("qrCode"), std::string::npos) << pairingAnswer.body;
  logout(loggedOut.at(300));
  pause(250ms);
  logout(loggedOut.at(50));
  pause(50ms);
  logout(loggedOut.at(0));
  ASSERT_EQ(stop(), 0) << gw->Tail(20);

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(reconnectCount(), "2") << gw->Tail(20);  // kept and restarted, nothing logged out
  EXPECT_TRUE(Within(*gw, 20s, [&] {
    return statusOf(port, kept) == "CONNECTED" && statusOf(port, restarted) == "CONNECTED" &&
           Count(*db, kPendingConnectionEvents) == 0;
  })) << statusOf(port, restarted) << "\n" << gw->Tail(20);
  // The restarted channel is live, not only stored so: a chat operation goes through.
  auto archived = testkit::HttpDo(port, "POST", "/api/channel/remotes/archive", {{"X-Owner-Id", kE2EOwner}},
                                  R"({"channelId":")" + restarted + R"(","remoteId":")" + kChat + R"("})");
  EXPECT_EQ(archived.status, 204) << archived.body;
  EXPECT_EQ(statusOf(port, pairing), "DISCONNECTED");
  for (const auto& [ms, id] : loggedOut) {
    SCOPED_TRACE("logged out " + std::to_string(ms) + " ms before the stop");
    EXPECT_EQ(statusOf(port, id), "DISCONNECTED");
    EXPECT_EQ(events(*db, "channel.gateway_connected", id), 1);  // the pairing only, no reconnection
  }

  // Round 2: the logouts behind a backlog that the stop leaves unsettled, which the next start settles before its
  // reconnection has put the channel back in the pool.
  const auto behind = connected({"behind-300", "behind-50", "behind-0"});
  const std::map<int, std::string> behindBacklog{{300, behind[0]}, {50, behind[1]}, {0, behind[2]}};
  storeBacklog(*db, kept, 12000);
  logout(behindBacklog.at(300));
  pause(250ms);
  logout(behindBacklog.at(50));
  pause(50ms);
  logout(behindBacklog.at(0));
  ASSERT_EQ(stop(), 0) << gw->Tail(20);
  ASSERT_GT(Count(*db, kPendingMessages), 0) << "the backlog was settled before the stop";

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(reconnectCount(), "2") << gw->Tail(20);
  ASSERT_TRUE(Within(*gw, 60s, [&] {
    return Count(*db, kPendingMessages) == 0 && Count(*db, kPendingConnectionEvents) == 0 &&
           statusOf(port, kept) == "CONNECTED";
  })) << gw->Tail(20);
  for (const auto& [ms, id] : behindBacklog) {
    SCOPED_TRACE("logged out " + std::to_string(ms) + " ms before the stop, behind the backlog");
    EXPECT_EQ(statusOf(port, id), "DISCONNECTED");
    EXPECT_EQ(events(*db, "channel.gateway_connected", id), 1);
  }
  // The backlog's rows settled before the reconnection say once that their channel is not pooled, not per row.
  gw->ReadAvailable();
  int notPooled = 0;
  for (const auto& line : gw->Lines()) notPooled += line.find(kNotPooled) != std::string::npos ? 1 : 0;
  EXPECT_LE(notPooled, 1);
}

// n connection events of the channel, connected and disconnected by turns, stored and not yet handled: the rows
// that a gateway whose dispatcher fell far behind leaves to the next start.
void storeLifecycleBacklog(base::sqlite::Database& db, const std::string& channel, int n) {
  auto tx = db.Begin(base::Context::Background());
  ASSERT_TRUE(tx);
  const std::string payload = R"({"channelId":")" + channel + R"(","platform":"WHATSAPP","ownerId":")" + kE2EOwner +
                              R"("})";
  for (int i = 0; i < n; ++i) {
    const std::string id = base::Uuid::NewV4().String();
    const std::string name = i % 2 == 0 ? "channel.gateway_connected" : "channel.gateway_disconnected";
    const std::string envelope = R"({"id":")" + id + R"(","entityId":")" + channel + R"(","ownerId":")" + kE2EOwner +
                                 R"(","time":"2024-05-06T07:08:09.123456789Z","name":")" + name +
                                 R"(","payload":)" + payload + "}";
    ASSERT_TRUE((*tx)->Exec(base::Context::Background(),
                            "INSERT INTO shared_events (id, name, entity_id, owner_id, payload, source, occurred_at) "
                            "VALUES (?, ?, ?, ?, ?, 'gateway', ?)",
                            id, name, channel, std::string(kE2EOwner), payload, int64_t{i + 1}));
    ASSERT_TRUE((*tx)->Exec(base::Context::Background(),
                            "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                            "VALUES (?, ?, ?, ?, ?, 'gateway', ?)",
                            id, name, channel, std::string(kE2EOwner), envelope, int64_t{i + 1}));
  }
  ASSERT_TRUE((*tx)->Commit());
}

// Start-up applies the unhandled connection events before it reconnects; with two gateways' worth of them waiting
// (50,000 rows of one channel) it must still start within its deadline and reconnect the channel the rows leave
// live.
TEST_F(ChannelStatusProcess, AStartBehindFiftyThousandConnectionEventsStartsAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto ids = connected({"busy"});
  ASSERT_EQ(stop(), 0) << gw->Tail(20);
  // Connected last: the channel stays live.
  ASSERT_NO_FATAL_FAILURE(storeLifecycleBacklog(*db, ids[0], 50001));

  gw = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{"TOLM_ENV=e2e"});
  port = gw->WaitServing();
  ASSERT_GT(port, 0) << gw->Tail(20);
  EXPECT_EQ(reconnectCount(), "1") << gw->Tail(20);
  // Reconnected, not only stored so: a chat operation goes through once the reconnection's delay has passed.
  EXPECT_TRUE(Within(*gw, 20s, [&] {
    return testkit::HttpDo(port, "POST", "/api/channel/remotes/archive", {{"X-Owner-Id", kE2EOwner}},
                           R"({"channelId":")" + ids[0] + R"(","remoteId":")" + kChat + R"("})")
               .status == 204;
  })) << gw->Tail(20);
  EXPECT_EQ(statusOf(port, ids[0]), "CONNECTED");
}

// Killed outright (no stop hook runs, nothing is settled at the stop) right after the user acted: the next start
// still brings each channel back as the user left it.
TEST_F(ChannelStatusProcess, AKillRightAfterTheUserActedBringsTheChannelsBackAsLeft) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto ids = connected({"logged-out", "relinked", "restarted"});
  const std::string& loggedOut = ids[0];
  const std::string& relinked = ids[1];  // connect, logout, connect in quick succession
  const std::string& restarted = ids[2];
  storeBacklog(*db, restarted, 3000);  // leaves the rows below unsettled at the kill
  logout(loggedOut);
  logout(relinked);
  EXPECT_EQ(testkit::HttpDo(port, "POST", "/api/channel/channels/" + relinked + "/connect", {}, "").status, 200);
  EXPECT_EQ(testkit::HttpDo(port, "POST", "/api/channel/channels/" + restarted + "/restart", {}, "").status, 200);
  gw->proc().Kill(SIGKILL);
  ASSERT_TRUE(gw->proc().Wait(10s).has_value());

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(reconnectCount(), "2") << gw->Tail(20);
  for (const auto& id : {relinked, restarted}) {
    EXPECT_TRUE(Within(*gw, 20s, [&] {
      return testkit::HttpDo(port, "POST", "/api/channel/remotes/archive", {{"X-Owner-Id", kE2EOwner}},
                             R"({"channelId":")" + id + R"(","remoteId":")" + kChat + R"("})")
                 .status == 204;
    })) << id << "\n" << gw->Tail(20);
  }
  // The reconnection's own connected rows wait behind the backlog; the statuses are read once they are settled.
  ASSERT_TRUE(Within(*gw, 60s, [&] {
    return Count(*db, kPendingMessages) == 0 && Count(*db, kPendingConnectionEvents) == 0;
  })) << gw->Tail(20);
  EXPECT_EQ(statusOf(port, loggedOut), "DISCONNECTED");
  EXPECT_EQ(statusOf(port, relinked), "CONNECTED");
  EXPECT_EQ(statusOf(port, restarted), "CONNECTED");
  EXPECT_EQ(events(*db, "channel.gateway_connected", loggedOut), 1);
  auto health = testkit::HttpDo(port, "GET", "/api/health", {}, "");
  EXPECT_EQ(health.status, 200) << health.body;
  std::printf("health after the kill and start: %s\n", health.body.c_str());
}

// A stop that comes while start-up's reconnection is connecting the channels: whatever each connection had reached,
// the stop's disconnection is the last thing stored of it. The connections store their connected events within a
// few milliseconds of each other, about five seconds after the reconnection is announced, and the fault shows only
// when the stop's disconnections begin among them: each round reads from the stored times where its stop fell and
// moves the next one halfway towards its aim, so that the rounds stay on that window whatever the host's timing.
TEST_F(ChannelStatusProcess, AStopDuringTheStartUpReconnectionIsTheLastThingStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("live-" + std::to_string(i));
  const auto ids = connected(names);
  ASSERT_EQ(stop(), 0) << gw->Tail(20);
  // The stop's first disconnection less the round's first connection, in milliseconds of the stored times.
  constexpr int64_t kAims[] = {1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2};
  int64_t pace = 5000;  // from the announcement to the stop, in milliseconds
  for (const int64_t aim : kAims) {
    const std::string since =
        " AND rowid > " + std::to_string(Count(*db, "SELECT coalesce(max(rowid), 0) FROM shared_events"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(Within(*gw, 10s, [&] { return gw->IndexOf("startup: reconnecting channels") >= 0; }));
    pause(std::chrono::milliseconds(pace));
    ASSERT_EQ(stop(), 0) << gw->Tail(20);
    const auto first = [&](const std::string& name) {
      return Count(*db, "SELECT coalesce(min(occurred_at), 0) FROM shared_events WHERE name = '" + name + "'" + since);
    };
    const int64_t connectedAt = first("channel.gateway_connected");
    const int64_t offset = first("channel.gateway_disconnected") - connectedAt;
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_events e WHERE e.name = 'channel.gateway_connected' AND "
                         "NOT EXISTS (SELECT 1 FROM shared_events d WHERE d.entity_id = e.entity_id AND "
                         "d.name = 'channel.gateway_disconnected' AND d.rowid > e.rowid)"),
              0)
        << "stopped " << pace << " ms after the reconnection was announced, "
        << (connectedAt == 0 ? std::string("before any connection")
                             : std::to_string(offset) + " ms after the first connection");
    // None connected: the stop came before them all, by an unknown margin.
    pace += connectedAt == 0 ? 3 : (aim - offset) / 2;
  }
}

// A request whose head is still arriving: it holds the HTTP server's stop for as long as the server waits for it.
base::UniqueFd halfSentRequest(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string head = "POST /api/channel/channels/whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    return base::UniqueFd();
  }
  return fd;
}

TEST_F(ChannelStatusProcess, AStopBeforeTheStartUpReconnectionLetsNoneBegin) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto ids = connected({"live-a", "live-b"});
  ASSERT_EQ(stop(), 0) << gw->Tail(20);
  const int64_t connections = Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway_connected'");
  const int64_t disconnections =
      Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway_disconnected'");

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(reconnectCount(), "2") << gw->Tail(20);
  // The stop begins a second after the start, well before the reconnection's delay has passed, and is held past it.
  base::UniqueFd held = halfSentRequest(port);
  ASSERT_GE(held.get(), 0);
  pause(1s);
  const auto code = stop();
  ASSERT_TRUE(code.has_value()) << gw->Tail(20);
  // The stop cuts the half-sent request, so it ends inside its grace.
  EXPECT_EQ(*code, 0) << gw->Tail(20);
  // Nothing was connected, so nothing was left connected past the stop, nor disconnected by it.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway_connected'"), connections);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway_disconnected'"),
            disconnections);
  for (const auto& id : ids) EXPECT_EQ(events(*db, "channel.channel_disconnected", id), 0);
}

}  // namespace
}  // namespace tolm::gateway::testing
