// What a web page in the operator's browser can and cannot do to the gateway on loopback, over real sockets with no
// API key: a name of its own pointed at 127.0.0.1 is refused, and so is a body a page may send without a preflight.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/frame_fixture.h"
#include "gateway/tests/gateway_process.h"

namespace tolm::gateway::testing {
namespace {

using base::sqlite::testing::TempDir;

core::Handler Reached() {
  return [](core::ResponseWriter& w, core::Request& req) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write("reached " + req.body);
  };
}

constexpr char kHostRefused[] =
    R"({"code":"BAD_REQUEST","message":"host not allowed: the gateway answers only to its loopback names"})"
    "\n";
constexpr char kBodyRefused[] = R"({"code":"UNSUPPORTED_MEDIA_TYPE","message":"request body must be application/json"})"
                                "\n";

TEST_F(FrameTest, AnswersOnlyToTheLoopbackNames) {
  Serve({Route("GET", "", "/x", Reached()), Route("GET", "", "/public", Reached(), true)});
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:" + port, true},
      {"localhost", true},
      {"localhost:" + port, true},
      {"LocalHost:1", true},
      {"[::1]", true},
      {"[::1]:" + port, true},
      {"attacker.example", false},
      {"attacker.example:" + port, false},
      {"127.0.0.1.attacker.example", false},
      {"localhost.attacker.example", false},
      {"127.0.0.2", false},
      {"0.0.0.0", false},
      {"::1", false},
      {"[::1]x", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:123456", false},
      {"", false},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/api/x", "/api/public", "/api/docs", "/api/nowhere"}) {
      auto r = Do("GET", target, {{"Host", c.host}});
      if (c.served) {
        EXPECT_NE(r.status, 400) << c.host << " " << target;
      } else {
        EXPECT_EQ(r.status, 400) << c.host << " " << target;
        EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.host;
        EXPECT_EQ(r.body, kHostRefused) << c.host << " " << target;
      }
    }
  }
  // A preflight under a foreign name is refused as well: the page's own origin needs none.
  EXPECT_EQ(Do("OPTIONS", "/api/x", {{"Host", "attacker.example"}}).status, 400);
}

TEST_F(FrameTest, AMissingOrRepeatedHostIsABadRequest) {
  Serve({Route("GET", "", "/x", Reached())});
  const char* requests[] = {
      "GET /api/x HTTP/1.1\r\n\r\n",
      "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n",
      "GET /api/x HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  for (const char* raw : requests) {
    testkit::HttpConnection c(port_);
    c.SendRaw(raw);
    EXPECT_EQ(c.Read().status, 400) << raw;
    EXPECT_TRUE(c.WaitClosed()) << raw;
  }
  // HTTP/1.0 may leave Host out; the name check still wants a loopback one.
  testkit::HttpConnection old(port_);
  old.SendRaw("GET /api/x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().body, kHostRefused);
}

TEST_F(FrameTest, TakesRequestBodiesOnlyAsJSON) {
  Serve({Route("POST", "", "/x", Reached()), Route("POST", "", "/public", Reached(), true)});
  struct Case {
    std::string content_type;
    bool taken;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ;charset=UTF-8", true},
      {"text/plain", false},
      {"text/plain;charset=UTF-8", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonp", false},
      {"application/json-seq", false},
      {"text/json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/api/x", "/api/public"}) {
      auto r = Do("POST", target, {{"Content-Type", c.content_type}}, R"({"text":"hi"})");
      if (c.taken) {
        EXPECT_EQ(r.status, 200) << c.content_type;
        EXPECT_EQ(r.body, R"(reached {"text":"hi"})") << c.content_type;
      } else {
        EXPECT_EQ(r.status, 415) << "'" << c.content_type << "' " << target;
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, kBodyRefused) << c.content_type;
      }
    }
  }
  // No Content-Type at all (a page's fetch of a Blob sends none).
  testkit::HttpConnection bare(port_);
  bare.SendRaw("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(bare.Read().status, 415);
  // A request without a body needs no type.
  EXPECT_EQ(Do("POST", "/api/x", {{"Content-Type", "text/plain"}}, "").status, 200);
  EXPECT_EQ(Do("POST", "/api/x").status, 200);
}

// The program as the shell starts it (no API key): a page's requests are refused before any route runs, a
// well-formed client is served as before.
TEST(GatewayProcess, RefusesForeignHostsAndNonJSONBodiesWithoutAnAPIKey) {
  TempDir dir;
  GatewayProcess gw(dir);
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  const std::vector<std::pair<std::string, std::string>> owner{{"X-Owner-Id", "7f0c2a3e-8d1b-4c5a-9e6f-0a1b2c3d4e5f"}};

  auto rebound =
      testkit::HttpDo(port, "GET", "/api/channel/channels", {{"Host", "attacker.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound.status, 400);
  EXPECT_EQ(rebound.body, kHostRefused);
  auto as_text = testkit::HttpDo(port, "POST", "/api/channel/channels/whatsapp",
                                 {owner[0], {"Content-Type", "text/plain"}}, R"({"name":"sales"})");
  EXPECT_EQ(as_text.status, 415);
  EXPECT_EQ(as_text.body, kBodyRefused);
  auto as_form =
      testkit::HttpDo(port, "POST", "/api/channel/channels/whatsapp",
                      {owner[0], {"Content-Type", "application/x-www-form-urlencoded"}}, R"({"name":"sales"})");
  EXPECT_EQ(as_form.status, 415);

  // Nothing of the refused requests was done; a well-formed client creates the channel.
  auto listed = testkit::HttpDo(port, "GET", "/api/channel/channels", owner);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("total":0)"), std::string::npos) << listed.body;
  auto created = testkit::HttpDo(port, "POST", "/api/channel/channels/whatsapp", owner, R"({"name":"sales"})");
  EXPECT_EQ(created.status, 201) << created.body;
  testkit::HttpConnection by_name(port);
  EXPECT_EQ(by_name.Do("GET", "/api/health", {{"Host", "localhost:" + std::to_string(port)}}).status, 200);
}

}  // namespace
}  // namespace tolm::gateway::testing
