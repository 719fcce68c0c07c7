/*
 * Checks the token bucket on a hand-moved clock for exact counts, and on the real clock for
 * waiting, where contexts bound or cancel the wait.
 */
#include "base/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

const Context kBg = Context::Background();

TEST(RateLimiterTest, BurstThenRefillAtTheRate) {
  auto clock = std::make_shared<TestClock>(Time::Unix(1'700'000'000));
  RateLimiter limiter(2.0, 3, clock);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow()) << i;
  EXPECT_FALSE(limiter.Allow());
  // Half a second at 2 tokens per second adds exactly one token.
  clock->Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  clock->Advance(std::chrono::seconds(60));  // the bucket holds no more than the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow()) << i;
  EXPECT_FALSE(limiter.Allow());
}

TEST(RateLimiterTest, WaitGetsATokenLater) {
  RateLimiter limiter(1000.0, 1);
  auto [ctx, cancel] = kBg.WithTimeout(5s);
  // The first call takes the initial token; the others each wait about a millisecond, far inside
  // the 5 s limit.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Wait(ctx).has_value()) << i;
}

TEST(RateLimiterTest, WaitFailsAtOnceWhenTheDeadlineComesFirst) {
  RateLimiter limiter(0.001, 1);  // the next token in 1000 s
  ASSERT_TRUE(limiter.Allow());
  auto [ctx, cancel] = kBg.WithTimeout(std::chrono::minutes(1));
  // The bucket is empty, so the reservation leaves -1 token and a wait of 1 / 0.001 = 1000 s, past
  // the one-minute deadline. Wait refuses without sleeping, hence the context is still live below.
  auto s = limiter.Wait(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kRateLimitDeadline));
  EXPECT_FALSE(ctx.Done());
}

// The next token is further away than any clock reading can hold: no deadline is that late.
TEST(RateLimiterTest, TokenBeyondTheClocksRangeExceedsEveryDeadline) {
  // One token takes 1e12 seconds, so the wait has to saturate rather than overflow into an early
  // time.
  RateLimiter limiter(1e-12, 1);
  ASSERT_TRUE(limiter.Allow());
  auto [ctx, cancel] = kBg.WithTimeout(std::chrono::minutes(1));
  auto s = limiter.Wait(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kRateLimitDeadline));
}

TEST(RateLimiterTest, WaitEndsWithTheContext) {
  RateLimiter limiter(0.001, 1);
  ASSERT_TRUE(limiter.Allow());
  // Without a deadline Wait cannot refuse up front. Whether the cancel lands before or during the
  // wait, the context's error comes back.
  auto [ctx, cancel] = kBg.WithCancel();
  std::jthread t([&] {
    std::this_thread::sleep_for(3ms);
    cancel();
  });
  auto s = limiter.Wait(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kCanceled));
}

TEST(RateLimiterTest, ZeroBurstNeverAllows) {
  RateLimiter limiter(100.0, 0);
  EXPECT_FALSE(limiter.Allow());
  // The burst is checked before any waiting, so even a context that never ends gets an answer.
  EXPECT_TRUE(limiter.Wait(kBg).error().Is(kRateLimitBurst));
}

}  // namespace
}  // namespace base
