// The real tolm-gateway in its scripted mode, given request values that it cannot carry and bodies near its size
// limit: each refused before anything happens, or served in bounded memory.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tolm::gateway::testing
