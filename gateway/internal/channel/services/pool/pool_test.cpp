#include "gateway/internal/channel/services/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "base/log/capture_sink.h"
#include "gateway/internal/channel/services/gateway/testing/fake_channel.h"

namespace tolm::gateway::channel::pool {
namespace {

using gateway::testing::FakeChannel;

class CountingFactory : public gateway::ChannelFactory {
 public:
  base::Result<std::shared_ptr<gateway::Channel>> Create(const base::Uuid& id, const gateway::ChannelConfig& cfg) override {
    calls.fetch_add(1);
    lastOwnerRemote = cfg.OwnerRemoteID;
    if (failNext.exchange(false)) return base::Fail(base::Error::New("device lookup failed"));
    // Widens the window in which a second registration could slip in if the lock were not held.
    std::this_thread::yield();
    auto ch = std::make_shared<FakeChannel>(id);
    made.push_back(ch);
    return ch;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> failNext{false};
  std::string lastOwnerRemote;
  std::vector<std::shared_ptr<FakeChannel>> made;
};

class ChannelPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingFactory> factory = std::make_shared<CountingFactory>();
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  std::shared_ptr<ChannelPoolImpl> pool = NewChannelPool(factory, base::log::Logger(logs));
  base::Uuid a = base::Uuid::NewV4();
  base::Uuid b = base::Uuid::NewV4();
};

TEST_F(ChannelPoolTest, RegisterTwiceKeepsTheFirstInstanceAndIgnoresTheSecondConfig) {
  auto first = pool->Register(base::Context::Background(), a, {.OwnerRemoteID = "55@s.whatsapp.net"});
  auto second = pool->Register(base::Context::Background(), a, {.OwnerRemoteID = "other"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(factory->calls, 1);
  EXPECT_EQ(factory->lastOwnerRemote, "55@s.whatsapp.net");
  EXPECT_EQ(pool->Count(), 1);
  auto registered = logs->WithMessage("channel registered in pool");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(std::get<std::string>(registered[0].attrs[0].value), a.String());
}

TEST_F(ChannelPoolTest, FactoryErrorLeavesThePoolAsItWas) {
  factory->failNext = true;
  auto failed = pool->Register(base::Context::Background(), a, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "device lookup failed");
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_FALSE(pool->Get(a).second);
  ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
  EXPECT_EQ(factory->calls, 2);
}

TEST_F(ChannelPoolTest, RemoveDisconnectsOnceAndForgets) {
  ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
  pool->Remove(b);
  EXPECT_TRUE(logs->WithMessage("channel removed from pool").empty());
  pool->Remove(a);
  pool->Remove(a);
  EXPECT_EQ(factory->made[0]->disconnects, 1);
  EXPECT_FALSE(pool->Get(a).second);
  EXPECT_EQ(pool->Get(a).first, nullptr);
  EXPECT_EQ(logs->WithMessage("channel removed from pool").size(), 1u);
}

TEST_F(ChannelPoolTest, DisconnectAllEmptiesThePoolWhichStaysUsable) {
  ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
  ASSERT_TRUE(pool->Register(base::Context::Background(), b, {}));
  pool->DisconnectAll();
  EXPECT_EQ(pool->Count(), 0);
  EXPECT_EQ(factory->made[0]->disconnects, 1);
  EXPECT_EQ(factory->made[1]->disconnects, 1);
  EXPECT_EQ(logs->WithMessage("disconnected channel").size(), 2u);
  ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
  EXPECT_EQ(pool->Count(), 1);
}

TEST_F(ChannelPoolTest, ConcurrentRegistrationsOfOneIdCallTheFactoryOnce) {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<gateway::Channel*> got(kThreads, nullptr);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto ch = pool->Register(base::Context::Background(), a, {});
        if (ch) got[i] = ch->get();
        (void)pool->Get(a);
        (void)pool->Count();
      });
    }
  }
  EXPECT_EQ(factory->calls, 1);
  for (auto* ch : got) EXPECT_EQ(ch, got[0]);
}

}  // namespace
}  // namespace tolm::gateway::channel::pool
