// Clients that close their sending side once the whole request is out, and then read the answer: the real program
// answers them as any other client, and what a platform call did is stored; an event stream goes on for them until
// they close their socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

// Sends the request, shuts the socket's sending side and reads until the server closes: the whole answer.
std::string halfClosedExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
      ::shutdown(fd, SHUT_WR) == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string request(const std::string& method, const std::string& path, const std::string& body,
                    bool withOwner = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (withOwner) r += std::string("X-Owner-Id: ") + kE2EOwner + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

TEST(HalfClosedClients, GetTheirAnswerAndThePlatformCallsTheyMadeAreStored) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  const std::string id = ConnectedChannel(gw, port, "sales");
  ASSERT_FALSE(id.empty());
  auto db = OpenBesideGateway(dir.File("data/tolm.db"));

  struct Case {
    std::string request;
    std::string status;  // the answer's status line
    std::string stored;  // the domain event the request stores, if any
  };
  const std::string remote = R"(","remoteId":"5511999990001@s.whatsapp.net"})";
  const std::vector<Case> cases{
      {request("GET", "/api/health", "", false), "HTTP/1.1 200 ", ""},
      {request("GET", "/api/channel/channels", ""), "HTTP/1.1 200 ", ""},
      {request("POST", "/api/channel/remotes/pin", R"({"channelId":")" + id + remote), "HTTP/1.1 204 ",
       "channel.remote_pinned"},
      {request("POST", "/api/channel/remotes/archive", R"({"channelId":")" + id + remote), "HTTP/1.1 204 ",
       "channel.remote_archived"},
      {request("DELETE", "/api/messaging/messages/delete",
               R"({"channelId":")" + id + R"(","remoteId":"5511999990001","messageId":"3EB0AA"})"),
       "HTTP/1.1 200 ", "channel.message_deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const std::string answer = halfClosedExchange(port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_EQ(answer.find("context canceled"), std::string::npos) << answer;
    if (!c.stored.empty()) {
      EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_events WHERE name = '" + c.stored + "'"), 1);
    }
    (void)gw.ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(1));
  }
}

// Reads from the socket until what it got holds the text; false when the connection ends (or a read times out) first.
bool readsUntil(int fd, std::string& got, std::string_view text) {
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Event-stream clients that close their sending side along with the request, as the one-shot ones above do: the
// end of stream reaches the server before or after the stream's first bytes, and either way each client gets the
// events that follow. Each stream ends once its client closes its socket.
TEST(HalfClosedClients, KeepTheirEventStreamUntilTheyCloseTheirSocket) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  constexpr int kClients = 50;
  std::vector<std::unique_ptr<testkit::HttpConnection>> clients;
  std::vector<std::string> got(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testkit::HttpConnection>(port));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->SendRaw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(::shutdown(clients.back()->fd(), SHUT_WR), 0);
  }
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(readsUntil(clients[i]->fd(), got[i], ": connected")) << i;
  ASSERT_FALSE(ConnectedChannel(gw, port, "watched").empty());
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(readsUntil(clients[i]->fd(), got[i], "channel.gateway_connected")) << i << ": " << got[i];
  }
  clients.clear();
  int ended = 0;
  EXPECT_TRUE(Within(gw, 10s, [&] {
    ended = 0;
    for (const std::string& l : gw.Lines()) ended += l.find("request method=GET path=/api/events") != std::string::npos;
    return ended == kClients;
  })) << ended;
}

}  // namespace
}  // namespace tolm::gateway::testing
