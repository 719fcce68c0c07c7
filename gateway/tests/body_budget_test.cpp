#include "gateway/core/pkg/httpserver/body_budget.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/tests/frame_fixture.h"

namespace tolm::gateway::core::httpserver {
namespace {

TEST(BodyBudget, ClaimsBeyondTheCapacityWaitInArrivalOrder) {
  BodyBudget budget(100);
  std::vector<std::string> admitted;
  auto admit = [&](std::string name) { return [&admitted, name] { admitted.push_back(name); }; };

  EXPECT_EQ(budget.Take(60, admit("a")), 0u);  // taken at once: no callback
  const auto b = budget.Take(60, admit("b"));
  EXPECT_NE(b, 0u);
  // Would fit, but b waits before it: no claim overtakes another.
  const auto c = budget.Take(30, admit("c"));
  EXPECT_NE(c, 0u);
  EXPECT_TRUE(admitted.empty());

  budget.Give(60);  // a is done: b and c fit together
  EXPECT_EQ(admitted, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(budget.Withdraw(b));  // admitted already
}

TEST(BodyBudget, AClaimLargerThanTheWholeBudgetGoesAlone) {
  BodyBudget budget(100);
  EXPECT_EQ(budget.Share(500), 100u);
  EXPECT_EQ(budget.Share(40), 40u);
  std::vector<std::string> admitted;
  EXPECT_EQ(budget.Take(10, [] {}), 0u);
  const auto big = budget.Take(500, [&] { admitted.push_back("big"); });
  EXPECT_NE(big, 0u);
  budget.Give(10);
  EXPECT_EQ(admitted, (std::vector<std::string>{"big"}));
  EXPECT_NE(budget.Take(1, [] {}), 0u);  // the budget is all taken by it
}

TEST(BodyBudget, AWithdrawnClaimNeverGetsItsBytesAndLetsTheNextOneIn) {
  BodyBudget budget(100);
  std::vector<std::string> admitted;
  EXPECT_EQ(budget.Take(50, [] {}), 0u);
  const auto first = budget.Take(80, [&] { admitted.push_back("first"); });
  const auto second = budget.Take(40, [&] { admitted.push_back("second"); });
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(budget.Withdraw(first));
  EXPECT_FALSE(budget.Withdraw(first));
  EXPECT_EQ(admitted, (std::vector<std::string>{"second"}));  // 50 + 40 fit once the head is gone
}

// A body that holds bytes and claims its rest goes before a new claim that can fit only once those bytes are back;
// not before one that can fit beside them.
TEST(BodyBudget, AResumedClaimGoesBeforeANewOneThatWaitsForItsBytes) {
  BodyBudget budget(100);
  std::vector<std::string> admitted;
  auto admit = [&](std::string name) { return [&admitted, name] { admitted.push_back(name); }; };
  EXPECT_EQ(budget.Take(40, [] {}), 0u);  // the paused body's bytes
  EXPECT_EQ(budget.Take(30, [] {}), 0u);  // another body
  EXPECT_NE(budget.Take(70, admit("new")), 0u);  // 70 + 40 > 100: waits for the paused body's end
  EXPECT_EQ(budget.Take(20, admit("resumed"), /*holds=*/40), 0u);  // fits: taken past it
  EXPECT_NE(budget.Take(20, admit("resumed later"), /*holds=*/40), 0u);
  EXPECT_NE(budget.Take(5, admit("holds little"), /*holds=*/10), 0u);  // 70 + 10 fit: it waits its turn
  budget.Give(30);  // the other body is done: the resumed claim fits before the older new one
  EXPECT_EQ(admitted, (std::vector<std::string>{"resumed later"}));
  budget.Give(100);
  EXPECT_EQ(admitted, (std::vector<std::string>{"resumed later", "new", "holds little"}));
}

TEST(BodyBudget, ClearDropsTheWaitingClaims) {
  BodyBudget budget(10);
  bool called = false;
  EXPECT_EQ(budget.Take(10, [] {}), 0u);
  const auto waiting = budget.Take(5, [&] { called = true; });
  budget.Clear();
  budget.Give(10);
  EXPECT_FALSE(called);
  EXPECT_FALSE(budget.Withdraw(waiting));
  EXPECT_EQ(budget.Take(10, [] {}), 0u);
}

}  // namespace
}  // namespace tolm::gateway::core::httpserver

namespace tolm::gateway::testing {
namespace {

using namespace std::chrono_literals;

// A server whose large bodies (1000 bytes and more) may hold 4000 bytes at once; the route holds each request
// until the test lets it go.
class BodyBudgetServer : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    core::httpserver::ServerOptions options;
    options.large_body = 1000;
    options.large_bodies = 4000;
    options.read_timeout = 3s;
    options.body_lease = 100ms;
    options.body_lease_bytes = 1000;
    Serve({Route("POST", "", "/hold",
                 [this](core::ResponseWriter& w, core::Request&) {
                   const int now = ++running_;
                   int seen = most_;
                   while (now > seen && !most_.compare_exchange_weak(seen, now)) {
                   }
                   ++started_;
                   released_.wait();
                   --running_;
                   core::RespondJSON(w, 200);
                 }),
           Route("POST", "", "/quick", [](core::ResponseWriter& w, core::Request&) { core::RespondJSON(w, 200); })},
          {}, options);
  }
  void TearDown() override {
    Release();
    FrameTest::TearDown();
  }
  void Release() {
    std::call_once(once_, [&] { release_.set_value(); });
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
  std::atomic<int> running_{0}, most_{0}, started_{0};
};

TEST_F(BodyBudgetServer, ALargeBodyWaitsForTheBudgetAndIsRefusedWhenItWaitsTooLong) {
  auto first = std::async(std::launch::async, [&] { return Do("POST", "/api/hold", {}, std::string(4000, 'x')); });
  while (started_ == 0) std::this_thread::yield();
  // The budget is all held: the next large body is not read, and once it has waited the read time-out it is answered.
  auto refused = Do("POST", "/api/hold", {}, std::string(1000, 'y'));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(boost::json::parse(refused.body).at("code"), "SERVICE_UNAVAILABLE") << refused.body;
  EXPECT_EQ(started_, 1);
  // Small bodies never wait.
  Release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(Do("POST", "/api/hold", {}, std::string(999, 'z')).status, 200);
}

TEST_F(BodyBudgetServer, LargeBodiesBeyondTheBudgetAreServedInTurn) {
  std::vector<std::future<testkit::HttpResponse>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return Do("POST", "/api/hold", {}, std::string(3000, 'x')); }));
  }
  while (started_ == 0) std::this_thread::yield();
  Release();
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(started_, 3);
  EXPECT_EQ(most_, 1);  // 3000 + 3000 is beyond 4000: never two at once
}

// Requests that hold their bodies open hold only what has arrived (500 bytes at most here): a large body that comes
// whole, and fits beside that, is read and served beside each of them.
TEST_F(BodyBudgetServer, ABodyThatDoesNotArriveHoldsNoneOfTheBudget) {
  const std::string post = "POST /api/hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::vector<std::pair<std::string, std::string>> held = {
      {"announced, nothing sent", post + "Content-Length: 4000\r\n\r\n"},
      {"announced, some sent", post + "Content-Length: 4000\r\n\r\n" + std::string(500, 'x')},
      {"chunked, a small piece sent",
       post + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'x') + "\r\n"},
  };
  for (const auto& [name, bytes] : held) {
    SCOPED_TRACE(name);
    testkit::HttpConnection holder(port_);
    holder.SendRaw(bytes);
    EXPECT_EQ(Do("GET", "/api/health").status, 404);  // the holder's head is the server's by now
    // Answered at once, not after the read time-out's 503.
    EXPECT_EQ(Do("POST", "/api/quick", {}, std::string(3000, 'y')).status, 200);
  }
  EXPECT_EQ(started_, 0);
}

// A body that paused gave back what it had not filled, and a larger claim came in while it waited: its rest
// must not queue behind that claim, which cannot fit until the paused body is done with what it holds.
TEST_F(BodyBudgetServer, APausedBodyThatResumesIsNotStuckBehindAClaimItBlocks) {
  const std::string post = "POST /api/quick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  testkit::HttpConnection paused(port_);
  paused.SendRaw(post + "Content-Length: 3000\r\n\r\n" + std::string(2000, 'a'));
  // Fits beside the paused body only once its lease has ended (it holds 2000 of 4000 then, not 3000).
  EXPECT_EQ(Do("POST", "/api/quick", {}, std::string(2000, 'c')).status, 200);
  // 3000 does not fit beside the 2000 held: it waits.
  testkit::HttpConnection larger(port_);
  larger.SendRaw(post + "Content-Length: 3000\r\nConnection: close\r\n\r\n" + std::string(3000, 'b'));
  EXPECT_EQ(Do("GET", "/api/health").status, 404);  // the larger head is the server's by now
  paused.SendRaw(std::string(1000, 'a'));
  EXPECT_EQ(paused.Read().status, 200);
  EXPECT_EQ(larger.Read().status, 200);  // served once the paused body is done, not refused after the wait
}

}  // namespace
}  // namespace tolm::gateway::testing
