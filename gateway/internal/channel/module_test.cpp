#include "gateway/internal/channel/module.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"
#include "testkit/eventually.h"

namespace tolm::gateway::channel {
namespace {

class ModuleTest : public ::testing::Test, protected usecases::testing::UseCaseFixture {
 protected:
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  base::log::Logger log{logs};
};

TEST_F(ModuleTest, ReconnectsTheLiveChannelsInOrderPastAFailure) {
  auto first = Stored("a", "o", "CONNECTED", "1@s.whatsapp.net");
  auto second = Stored("b", "o", "CONNECTING", "2@s.whatsapp.net");
  auto third = Stored("c", "o", "CONNECTED", "3@s.whatsapp.net");
  Stored("never-paired", "o", "CONNECTING", "");
  Stored("idle", "o", "DISCONNECTED", "4@s.whatsapp.net");
  int made = 0;
  factory->prepare = [&](usecases::testing::ScriptedChannel& c) {
    if (++made == 2) c.connectError = base::Error::New("refused");
  };
  base::TaskGroup tasks;
  StartReconnect(ctx, *repo, pool, tasks, {.delay = std::chrono::milliseconds(20)}, log);
  tasks.Wait();
  ASSERT_EQ(factory->configs.size(), 3u);
  EXPECT_EQ(factory->configs[0].OwnerRemoteID, "1@s.whatsapp.net");
  EXPECT_EQ(factory->configs[1].OwnerRemoteID, "2@s.whatsapp.net");
  EXPECT_EQ(factory->configs[2].OwnerRemoteID, "3@s.whatsapp.net");
  EXPECT_EQ(pool->Count(), 3);
  for (const auto& ch : {first, third}) {
    auto [live, ok] = pool->Get(ch.ID.UUID());
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::dynamic_pointer_cast<usecases::testing::ScriptedChannel>(live)->connects.load(), 1);
  }
  int failures = 0;
  for (const auto& r : logs->Records()) {
    if (r.message != "startup: failed to connect channel") continue;
    ++failures;
    EXPECT_EQ(std::get<std::string>(r.attrs.at(0).value), second.ID.String());
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(EventNames(), std::vector<std::string>{});  // the task stores nothing
}

TEST_F(ModuleTest, NothingToReconnectLogsACountOfZero) {
  base::TaskGroup tasks;
  StartReconnect(ctx, *repo, pool, tasks, {.delay = std::chrono::milliseconds(1)}, log);
  tasks.Wait();
  ASSERT_FALSE(logs->Records().empty());
  EXPECT_EQ(logs->Records().at(0).message, "startup: reconnecting channels");
  EXPECT_EQ(std::get<int64_t>(logs->Records().at(0).attrs.at(0).value), 0);
  EXPECT_EQ(factory->Made(), 0);
}

// An instance that removes itself from the pool from its own task, as a logged-out channel does.
class SelfEvicting final : public gateway::testing::FakeChannel {
 public:
  explicit SelfEvicting(base::Uuid id) : FakeChannel(id) {}
  base::Status Disconnect() override {
    disconnectedOn = std::this_thread::get_id();
    return FakeChannel::Disconnect();
  }
  std::thread::id disconnectedOn;
};

TEST_F(ModuleTest, EvictionNeverDisconnectsOnTheChannelsOwnTask) {
  auto ch = Stored("a", "o", "CONNECTED");
  auto self = std::make_shared<SelfEvicting>(ch.ID.UUID());
  struct OneFactory : gateway::ChannelFactory {
    std::shared_ptr<gateway::Channel> ch;
    base::Result<std::shared_ptr<gateway::Channel>> Create(const base::Uuid&, const gateway::ChannelConfig&) override {
      return ch;
    }
  };
  auto factoryOfOne = std::make_shared<OneFactory>();
  factoryOfOne->ch = self;
  std::shared_ptr<pool::ChannelPool> p = pool::NewChannelPool(factoryOfOne);
  ASSERT_TRUE(p->Register(ctx, ch.ID.UUID(), {}));
  AsyncEvictor evictor(p);
  std::thread::id eventTask;
  std::thread events([&] {
    eventTask = std::this_thread::get_id();
    evictor.Remove(ch.ID.UUID());
  });
  events.join();
  evictor.Wait();
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(self->disconnects.load(), 1);
  EXPECT_NE(self->disconnectedOn, eventTask);
}

}  // namespace
}  // namespace tolm::gateway::channel
