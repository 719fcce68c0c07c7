// The real program stopped by its supervisor while clients are half-way through sending a request: the stop cuts
// those requests at once instead of waiting for bytes that may never come, and ends in order, every stop action run.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

class StopWithHalfSentRequests : public ::testing::TestWithParam<int> {};

TEST_P(StopWithHalfSentRequests, EndsInOrderWellInsideTheGrace) {
  base::sqlite::testing::TempDir dir;
  GatewayProcess gw(dir, {"TOLM_ENV=e2e"});
  const int port = gw.WaitServing();
  ASSERT_GT(port, 0);
  const int n = GetParam();
  std::vector<std::unique_ptr<testkit::HttpConnection>> clients;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<testkit::HttpConnection>(port);
    // A first request makes sure the server holds the connection before the half-sent one begins.
    ASSERT_EQ(c->Do("GET", "/api/health").status, 200);
    if (i % 2 == 0) {
      c->SendRaw("POST /api/channel/channels/whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Owner-Id: ");  // The head.
    } else {
      // The body.
      c->SendRaw(std::string("POST /api/channel/channels/whatsapp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Owner-Id: ") +
                 kE2EOwner + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"name\":");
    }
    clients.push_back(std::move(c));
  }
  gw.ReadAvailable();

  const auto signalled = std::chrono::steady_clock::now();
  gw.proc().Kill(SIGTERM);
  gw.ReadToEnd(40s);
  const auto status = gw.proc().Wait(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << gw.Tail(15);
  EXPECT_LT(took, 10s) << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms of its 30 s";
  for (const char* line : {"http server shutting down", "disconnecting all instances", "sqlite store closing"}) {
    EXPECT_GE(gw.IndexOf(line), 0) << line << "\n" << gw.Tail(15);
  }
  EXPECT_LT(gw.IndexOf("Failed to stop cleanly"), 0) << gw.Tail(15);
  EXPECT_FALSE(std::filesystem::exists(dir.File("data/tolm.db.lock")));
  // Each request still arriving was told it will not be served.
  for (auto& c : clients) {
    auto r = c->Read();
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("SERVICE_UNAVAILABLE"), std::string::npos) << r.body;
    EXPECT_TRUE(c->WaitClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, StopWithHalfSentRequests, ::testing::Values(1, 8, 64));

}  // namespace
}  // namespace tolm::gateway::testing
