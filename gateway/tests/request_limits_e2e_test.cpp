// The real tolm-gateway in its scripted mode, given request values that it cannot carry and bodies near its size
// limit: each refused before anything happens, or served in bounded memory.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class RequestLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = std::make_unique<GatewayProcess>(dir_, std::vector<std::string>{"TOLM_ENV=e2e"});
    port_ = gw_->WaitServing();
    ASSERT_GT(port_, 0);
    channel_ = ConnectedChannel(*gw_, port_, "limits");
    ASSERT_FALSE(channel_.empty());
    db_ = OpenBesideGateway(dir_.File("data/tolm.db"));
  }

  testkit::HttpResponse Post(const std::string& path, const std::string& body, const Headers& headers = {}) {
    auto r = testkit::HttpDo(port_, "POST", path, headers, body);
    gw_->ReadAvailable();
    return r;
  }
  int64_t Events(const std::string& name) {
    return Count(*db_, "SELECT count(*) FROM shared_outbox WHERE source = 'gateway' AND name = '" + name + "'");
  }
  // The gateway's peak resident memory so far, in bytes.
  int64_t PeakRSS() const {
    std::ifstream status("/proc/" + std::to_string(gw_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
  }

  base::sqlite::testing::TempDir dir_;
  std::unique_ptr<GatewayProcess> gw_;
  int port_ = 0;
  std::string channel_;
  std::shared_ptr<base::sqlite::Database> db_;
};

// A bad request's answer: 400, BAD_REQUEST, and a message that names the field.
void ExpectWrongForm(const testkit::HttpResponse& r, const std::string& key, const std::string& sent) {
  ASSERT_EQ(r.status, 400) << sent << ": " << r.body;
  const auto body = boost::json::parse(r.body);
  EXPECT_EQ(body.at("code"), "BAD_REQUEST") << sent;
  EXPECT_TRUE(std::string(body.at("message").as_string()).starts_with("invalid field " + key + ": "))
      << sent << ": " << r.body;
}

TEST_F(RequestLimits, AMuteEndingAfterTheYear9999IsRefusedBeforeThePlatformIsAsked) {
  const Headers owner{{"X-Owner-Id", kE2EOwner}};
  auto mute = [&](const std::string& expiration) {
    return Post("/api/channel/remotes/mute",
                R"({"channelId":")" + channel_ + R"(","remoteId":"5511999990001","muteExpiration":)" + expiration + "}",
                owner);
  };
  for (const std::string refused : {"253402300800000", "9223372036854775807", "300000000000000"}) {
    ExpectWrongForm(mute(refused), "muteExpiration", refused);
  }
  EXPECT_EQ(Events("channel.remote_muted"), 0);

  // The last millisecond of the year 9999, and a mute without end, are taken.
  for (const std::string taken : {"253402300799999", "-1", "-9223372036854775808", "0"}) {
    EXPECT_EQ(mute(taken).status, 204) << taken;
  }
  EXPECT_EQ(Events("channel.remote_muted"), 4);
}

TEST_F(RequestLimits, NumbersBeyondTheDoublesAreRefusedOnEveryRoute) {
  auto location = [&](const std::string& latitude, const std::string& longitude) {
    return Post("/api/messaging/messages/location", R"({"channelId":")" + channel_ +
                                                        R"(","remoteId":"5511999990001","latitude":)" + latitude +
                                                        R"(,"longitude":)" + longitude + "}");
  };
  for (const std::string huge : {"1e400", "-1e400", "1e309", "1E400", "1.7976931348623159e308"}) {
    ExpectWrongForm(location(huge, "0"), "latitude", huge);
    ExpectWrongForm(location("0", huge), "longitude", huge);
  }
  // Below the smallest double a number rounds to it, or to 0, as any reader takes it.
  for (const std::string tiny : {"1e-400", "-1e-400", "4.9e-324", "-0"}) {
    EXPECT_EQ(location(tiny, tiny).status, 201) << tiny;
  }

  auto poll = [&](const std::string& count) {
    return Post("/api/messaging/messages/poll", R"({"channelId":")" + channel_ +
                                                    R"(","remoteId":"5511999990001","pollName":"Lunch?",)"
                                                    R"("options":[{"optionName":"yes"},{"optionName":"no"}],)"
                                                    R"("selectableCount":)" + count + "}");
  };
  for (const std::string count : {"1e400", "99999999999999999999999", "1.5", "1e2"}) {
    ExpectWrongForm(poll(count), "selectableCount", count);
  }
  EXPECT_EQ(poll("1").status, 201);
}

// Under a sanitizer the gateway's memory is its shadow and quarantine more than its own, and its slower handling
// makes the queued bodies wait past their time-out: the memory bounds are for the plain build alone.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_MEMORY_BOUND_UNDER_SANITIZER() GTEST_SKIP() << "memory bounds hold for the plain build only"
#else
#define SKIP_MEMORY_BOUND_UNDER_SANITIZER() (void)0
#endif

// 60 MiB of text in one message, under the 64 MiB body limit.
std::string LargeText(const std::string& channel) {
  return R"({"channelId":")" + channel + R"(","remoteId":"5511999990001","text":")" + std::string(60u << 20, 'a') +
         R"("})";
}

TEST_F(RequestLimits, LargeBodiesAtOnceStayWithinTheBodyBudget) {
  SKIP_MEMORY_BOUND_UNDER_SANITIZER();
  const std::string body = LargeText(channel_);
  const int64_t before = PeakRSS();
  ASSERT_GT(before, 0);
  std::vector<std::atomic<int>> statuses(8);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < statuses.size(); ++i) {
    senders.emplace_back([&, i] {
      statuses[i] = testkit::HttpDo(port_, "POST", "/api/messaging/messages/text", {}, body).status;
    });
  }
  // The gateway logs each request: its output is read meanwhile, so that it never stalls on a full pipe.
  EXPECT_TRUE(Within(*gw_, std::chrono::seconds(120), [&] {
    return std::all_of(statuses.begin(), statuses.end(), [](const std::atomic<int>& s) { return s != 0; });
  }));
  for (auto& t : senders) t.join();
  for (const auto& s : statuses) EXPECT_EQ(s, 201);
  // The large bodies held at once add up to 64 MiB, each held as its text about three times over: far less than the
  // eight bodies themselves.
  const int64_t growth = PeakRSS() - before;
  EXPECT_LT(growth, 8 * static_cast<int64_t>(body.size())) << "peak grew by " << growth / (1 << 20) << " MiB";
}

TEST_F(RequestLimits, OneLargeBodyCostsAFewTimesItsSize) {
  SKIP_MEMORY_BOUND_UNDER_SANITIZER();
  const std::string body = LargeText(channel_);
  const int64_t before = PeakRSS();
  ASSERT_GT(before, 0);
  EXPECT_EQ(Post("/api/messaging/messages/text", body).status, 201);
  const int64_t growth = PeakRSS() - before;
  EXPECT_LT(growth, 4 * static_cast<int64_t>(body.size())) << "peak grew by " << growth / (1 << 20) << " MiB";
}

// A client that holds a request open beside the others: it sends a head and then some body bytes, slowly or never,
// until it is let go.
class HeldRequest {
 public:
  // trickle: bytes sent every 50 ms after the head (0: none).
  HeldRequest(int port, std::string head, size_t trickle) : conn_(port) {
    conn_.SendRaw(head);
    if (trickle == 0) return;
    sender_ = std::jthread([this, trickle](std::stop_token stop) {
      const std::string piece(trickle, 'a');
      while (!stop.stop_requested()) {
        conn_.SendRaw(piece);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
      }
    });
  }
  ~HeldRequest() {
    if (sender_.joinable()) {
      sender_.request_stop();
      sender_.join();
    }
  }

 private:
  testkit::HttpConnection conn_;
  std::mutex mu_;  // guards nothing: the sender's pause between pieces waits on it
  std::condition_variable_any cv_;
  std::jthread sender_;
};

// A large body that comes at once is served while other requests stay open and send nothing, or send slowly: the
// body budget counts what has arrived, so no sender that does not send holds it.
TEST_F(RequestLimits, ALargeBodyIsServedWhileOthersHoldTheirRequestsOpen) {
  const std::string text_head = std::string("POST /api/messaging/messages/text HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                "Content-Type: application/json\r\n";
  const std::string trickle_head = text_head + "Content-Length: " + std::to_string(60u << 20) + "\r\n\r\n" +
                                   R"({"channelId":")" + channel_ + R"(","remoteId":"5511999990001","text":")";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, size_t>> held;  // head and trickle of each held request
  };
  const std::vector<Case> cases = {
      {"an event stream with an empty chunked body",
       {{"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0}}},
      {"one trickling sender", {{trickle_head, 1024}}},
      {"two trickling senders", {{trickle_head, 1024}, {trickle_head, 1024}}},
      {"a small chunked body left open", {{text_head + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"text\":\r\n", 0}}},
  };
  const std::string body = R"({"channelId":")" + channel_ + R"(","remoteId":"5511999990001","text":")" +
                           std::string(10u << 20, 'b') + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HeldRequest>> held;
    for (const auto& [head, trickle] : c.held) held.push_back(std::make_unique<HeldRequest>(port_, head, trickle));
    // The held requests' heads are the server's before the large body comes: their connections were read first.
    ASSERT_EQ(testkit::HttpDo(port_, "GET", "/api/health").status, 200);
    std::atomic<int> status{0};
    std::thread sender(
        [&] { status = testkit::HttpDo(port_, "POST", "/api/messaging/messages/text", {}, body).status; });
    // Answered while the held requests are still open; the bound is far above what it takes, far below their time-out.
    EXPECT_TRUE(Within(*gw_, std::chrono::seconds(20), [&] { return status != 0; }));
    sender.join();
    EXPECT_EQ(status, 201);
    held.clear();
  }
}

// Bodies under 64 KiB never wait for the budget: many of them held open at once cost about what they hold.
TEST_F(RequestLimits, ManySmallBodiesHeldOpenCostAboutWhatTheyHold) {
  SKIP_MEMORY_BOUND_UNDER_SANITIZER();
  constexpr int kBodies = 512;
  constexpr size_t kLength = (64u << 10) - 1;
  const std::string head = std::string("POST /api/messaging/messages/text HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n" +
                           R"({"channelId":")" + channel_ + R"(","remoteId":"5511999990001","text":")";
  const std::string sent = head + std::string(kLength - 1000, 'a');  // all but the last 1,000 bytes of each
  const int64_t before = PeakRSS();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<testkit::HttpConnection>> open;
  for (int i = 0; i < kBodies; ++i) {
    open.push_back(std::make_unique<testkit::HttpConnection>(port_));
    open.back()->SendRaw(sent);
  }
  ASSERT_EQ(testkit::HttpDo(port_, "GET", "/api/health").status, 200);
  // Every body read as far as it came: the peak has settled.
  int64_t last = -1;
  EXPECT_TRUE(Within(
      *gw_, std::chrono::seconds(10),
      [&] {
        const int64_t now = PeakRSS();
        return std::exchange(last, now) == now;
      },
      std::chrono::milliseconds(200)));
  const int64_t growth = PeakRSS() - before;
  const int64_t held = kBodies * static_cast<int64_t>(sent.size());
  std::cout << "peak grew by " << growth / (1 << 20) << " MiB for " << held / (1 << 20) << " MiB of bodies held\n";
  EXPECT_LT(growth, 3 * held) << "peak grew by " << growth / (1 << 20) << " MiB";
  open.clear();
  EXPECT_EQ(testkit::HttpDo(port_, "GET", "/api/health").status, 200);
}

// A request that a check refuses whatever its body holds, or whose route reads no body, is answered from its head:
// its body is never read and holds no memory, however large it says it is, and the client, still sending, gets the
// answer.
TEST(RefusedFromTheHead, ALargeBodyThatACheckRefusesIsNeverRead) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e", "GLOBAL_API_KEY=sekrit"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  struct Case {
    std::string name, head;
    int status;
  };
  const std::string path = "POST /api/messaging/messages/text HTTP/1.1\r\n";
  const std::string sized = "Content-Length: " + std::to_string(60u << 20) + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"no API key", path + "Host: 127.0.0.1\r\nContent-Type: application/json\r\n" + sized, 401},
      {"a wrong API key", path + "Host: 127.0.0.1\r\napikey: guess\r\nContent-Type: application/json\r\n" + sized, 401},
      {"a foreign host",
       path + "Host: example.com\r\napikey: sekrit\r\nContent-Type: application/json\r\n" + sized, 400},
      {"a form body", path + "Host: 127.0.0.1\r\napikey: sekrit\r\nContent-Type: text/plain\r\n" + sized, 415},
      {"no route", "POST /api/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: sekrit\r\n"
                   "Content-Type: application/json\r\n" + sized, 404},
      {"a route that reads no body", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Type: application/json\r\n" + sized, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpConnection conn(port);
    conn.SendRaw(c.head + "{\"text\":\"");  // and nothing more of the 60 MiB
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close");
    gw.ReadAvailable();
  }
  // A client that goes on sending its body reads the answer all the same.
  testkit::HttpConnection conn(port);
  conn.SendRaw(cases.front().head + std::string(8u << 20, 'a'));
  EXPECT_EQ(conn.Read().status, 401);
  EXPECT_EQ(testkit::HttpDo(port, "GET", "/api/health").status, 200);
}

// After such an answer the rest of the announced body is read and dropped, and no more: a client that keeps
// sending past it does not keep an I/O thread reading for the whole read time-out.
TEST(RefusedFromTheHead, NothingPastTheAnnouncedBodyIsDrained) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e", "GLOBAL_API_KEY=sekrit"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  testkit::HttpConnection conn(port);
  conn.SendRaw("POST /api/messaging/messages/text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(1u << 20) + "\r\n\r\n");
  EXPECT_EQ(conn.Read().status, 401);
  const std::string piece(64u << 10, 'x');
  size_t sent = 0;
  constexpr size_t kFar = size_t{4} << 30;  // far past the 1 MiB announced, and past what socket buffers hold
  while (sent < kFar) {
    const ssize_t n = ::send(conn.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, kFar);  // the server closed the connection once the announced body had come
  gw.ReadAvailable();
}

}  // namespace
}  // namespace tolm::gateway::testing
