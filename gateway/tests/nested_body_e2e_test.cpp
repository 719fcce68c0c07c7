// The real tolm-gateway in its scripted mode, sent a contact whose record carries a great many keys that match no
// field: the known keys still count (letter case aside) and the answer is the one a small body gets; a client that
// is gone before such a body is decoded stops the decode.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/eventually.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

// `n` members of no field of a contact, each after a comma.
std::string UnknownMembers(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) * 16);
  for (int i = 0; i < n; ++i) out += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
  return out;
}

TEST(NestedBodyE2E, AContactWithManyUnknownKeysIsAnsweredAsASmallOneIs) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0) << gw.Tail(20);
  const std::string channel = ConnectedChannel(gw, port, "nested");
  ASSERT_FALSE(channel.empty()) << gw.Tail(20);

  const std::string unknown = UnknownMembers(100000);
  struct Case {
    std::string contact;  // the members of contacts[0]
    int status;
    std::string code;     // for a 400
    std::string answer;   // the message's beginning, or the failing field's path in its detail
  };
  const Case cases[] = {
      {R"("FULLNAME":"Mira Delgado")" + unknown + R"(,"phonenumber":"5511999990001")", 201, "", ""},
      // A later null of another case leaves the name that came before it.
      {R"("fullName":"Mira Delgado")" + unknown + R"(,"FULLNAME":null,"phoneNumber":"5511999990001")", 201, "", ""},
      {R"("fullName":"Mira Delgado")" + unknown, 400, "VALIDATION_FAILED",
       "SendContactRequest.Contacts[0].PhoneNumber"},
      {R"("fullName":7)" + unknown + R"(,"phoneNumber":"5511999990001")", 400, "BAD_REQUEST",
       "invalid field contacts: "},
  };
  for (const Case& c : cases) {
    const std::string body = R"({"channelId":")" + channel + R"(","remoteId":"5511999990001","contacts":[{)" +
                             c.contact + "}]}";
    auto r = testkit::HttpDo(port, "POST", "/api/messaging/messages/contact", {{"Content-Type", "application/json"}},
                             body);
    gw.ReadAvailable();
    ASSERT_EQ(r.status, c.status) << c.contact.substr(0, 60) << ": " << r.body.substr(0, 300);
    const auto answer = boost::json::parse(r.body);
    if (c.status == 201) {
      EXPECT_FALSE(answer.at("messageId").as_string().empty()) << r.body;
      continue;
    }
    EXPECT_EQ(answer.at("code").as_string(), c.code) << r.body;
    if (c.code == "BAD_REQUEST") {
      EXPECT_TRUE(std::string(answer.at("message").as_string()).starts_with(c.answer)) << r.body;
    } else {
      ASSERT_EQ(answer.at("details").as_array().size(), 1u) << r.body;
      EXPECT_NE(std::string(answer.at("details").at(0).at("message").as_string()).find("'" + c.answer + "'"),
                std::string::npos)
          << r.body;
    }
  }
}

}  // namespace
}  // namespace tolm::gateway::testing

namespace tolm::gateway::testing {
namespace {

// A client that sends a large contact body and closes its connection (a plain close, no reset) as soon as the last
// byte is out is gone: the decode stops (503 in the log) and nothing is sent for it. So is one whose close lingers
// (its end arrives while it still holds its socket), one that closes its sending side and then resets, and one that
// sent its next request behind it before it closed: neither that request nor the next one is sent. One that closes
// only its sending side and keeps its socket waits for the answer, and gets it.
TEST(NestedBodyE2E, AClientThatClosesMidDecodeStopsTheDecode) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0) << gw.Tail(20);
  const std::string channel = ConnectedChannel(gw, port, "closing");
  ASSERT_FALSE(channel.empty()) << gw.Tail(20);

  auto contact = [&](const std::string& members) {
    const std::string body = R"({"channelId":")" + channel +
                             R"(","remoteId":"5511999990001","contacts":[{"fullName":"M")" + members +
                             R"(,"phoneNumber":"5511999990001"}]})";
    return "POST /api/messaging/messages/contact HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string large = contact(UnknownMembers(3000000));
  const std::string small = contact("");
  enum class Then { kClose, kHalfCloseAndRead, kHalfCloseAndReset, kSendNextAndClose, kCloseLingering };
  struct Case {
    Then then;
    const char* status;  // in the request's log line
    int times = 1;       // a close that lingers sends its end while the socket is held: a race, run a few times
  };
  const Case cases[] = {{Then::kClose, "status=503"},
                        {Then::kHalfCloseAndRead, "status=201"},
                        {Then::kHalfCloseAndReset, "status=503"},
                        {Then::kSendNextAndClose, "status=503"},
                        {Then::kCloseLingering, "status=503", 6}};
  int requests = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < c.times; ++i, ++requests) {
      SCOPED_TRACE(std::string(c.status) + " case " + std::to_string(static_cast<int>(c.then)));
      {
        testkit::HttpConnection conn(port);
        ASSERT_TRUE(conn.connected());
        if (c.then == Then::kCloseLingering) {
          // The close waits until the server has the request and its end, and only then lets the socket go.
          const linger wait{.l_onoff = 1, .l_linger = 30};
          ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &wait, sizeof wait), 0);
        }
        conn.SendRaw(c.then == Then::kSendNextAndClose ? large + small : large);
        if (c.then == Then::kHalfCloseAndRead) {
          ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
          // The decode of millions of keys outlasts the client's usual 10 s wait under a sanitizer.
          const timeval patient{.tv_sec = 120, .tv_usec = 0};
          ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient), 0);
          EXPECT_EQ(conn.Read().status, 201);
        }
        if (c.then == Then::kHalfCloseAndReset) {
          // Reset once the server holds the whole request and its end: a reset drops what is still unsent.
          ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
          ASSERT_TRUE(testkit::EventuallyWithin(std::chrono::seconds(30), [&] {
            tcp_info info{};
            socklen_t len = sizeof info;
            return ::getsockopt(conn.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_FIN_WAIT2;
          }));
          const linger reset{.l_onoff = 1, .l_linger = 0};
          ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
      }  // closed as soon as the last byte is out, long before a decode of millions of keys ends
      const std::optional<std::string> line =
          gw.ReadUntil("request method=POST path=/api/messaging/messages/contact", std::chrono::seconds(60));
      ASSERT_TRUE(line.has_value()) << gw.Tail(20);
      EXPECT_NE(line->find(c.status), std::string::npos) << *line;
    }
  }
  // The request sent behind one whose client is gone is never served.
  gw.proc().Kill(SIGTERM);
  EXPECT_EQ(gw.proc().Wait(std::chrono::seconds(30)), 0);
  gw.ReadToEnd();
  std::string served;
  for (const std::string& l : gw.Lines()) {
    if (l.find("request method=POST path=/api/messaging/messages/contact") != std::string::npos) served += l + "\n";
  }
  EXPECT_EQ(std::ranges::count(served, '\n'), requests) << served;
}

}  // namespace
}  // namespace tolm::gateway::testing
