/*
 * Tests the pool that keeps one live channel instance per id, with a factory that makes fakes
 * instead of real connections. The fixture gives each test a new pool, a counting factory and a
 * log sink; tests register ids through the pool, then read back the factory's counters, the fakes'
 * disconnect counts and the captured log lines. The later tests swap in instances whose Disconnect
 * runs a script, to show what the pool still allows while a disconnect is under way. Those scripts
 * are installed on the factory before the first registration, since an instance takes its script
 * when it is made.
 */
#include "gateway/internal/channel/services/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "testkit/eventually.h"
#include "gateway/internal/channel/services/gateway/testing/fake_channel.h"

namespace tolm::gateway::channel::pool {
namespace {

using gateway::testing::FakeChannel;

// Stands in for the real factory and records how the pool calls it. The hooks `make` and
// `onCreate` are optional: with neither set, each successful call gives a plain FakeChannel, kept
// in `made` in creation order so that a test can index it.
class CountingFactory : public gateway::ChannelFactory {
 public:
  base::Result<std::shared_ptr<gateway::Channel>> Create(const base::Uuid& id, const gateway::ChannelConfig& cfg) override {
    // Counted before the failure check, so a refused attempt counts too: one failure and one
    // success make 2.
    calls.fetch_add(1);
    lastOwnerRemote = cfg.OwnerRemoteID;
    // The exchange clears the flag as it reads it, so a test that sets it once fails exactly one
    // call.
    if (failNext.exchange(false)) return base::Fail(base::Error::New("device lookup failed"));
    // Widens the window in which a second registration could slip in if the lock were not held.
    std::this_thread::yield();
    // Runs before the new instance exists, so a test can look at the state of the old one at that
    // moment.
    if (onCreate) onCreate(id);
    auto ch = make ? make(id) : std::make_shared<FakeChannel>(id);
    made.push_back(ch);
    return ch;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> failNext{false};
  std::string lastOwnerRemote;
  std::vector<std::shared_ptr<FakeChannel>> made;
  std::function<std::shared_ptr<FakeChannel>(const base::Uuid&)> make;
  std::function<void(const base::Uuid&)> onCreate;
};

// An instance whose Disconnect runs a script: a wait, or a write to the database as a real one stores its
// disconnection.
class ScriptedDisconnect final : public FakeChannel {
 public:
  ScriptedDisconnect(const base::Uuid& id, std::function<void()> script) : FakeChannel(id), script_(std::move(script)) {}
  base::Status Disconnect() override {
    // The script goes first: the fake's own Disconnect starts only after a blocking script has
    // returned.
    script_();
    return FakeChannel::Disconnect();
  }

 private:
  std::function<void()> script_;
};

class ChannelPoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingFactory> factory = std::make_shared<CountingFactory>();
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  // Members are initialised in declaration order, so the pool has to stay below the factory and
  // the sink it is built from.
  std::shared_ptr<ChannelPoolImpl> pool = NewChannelPool(factory, base::log::Logger(logs));
  base::Uuid a = base::Uuid::NewV4();
  base::Uuid b = base::Uuid::NewV4();
};

// The pool answers a repeated id from what it holds, without asking the factory, so the owner
// address of the first call stays the recorded one.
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

// A failed creation must leave no entry behind, or the second registration would not reach the
// factory again.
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

// Removing an unknown id and removing the same id twice are both no-ops: of the three calls only
// one disconnects and logs.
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

// The barrier lets all 16 threads go at the same time, so their registrations compete for an id
// the pool does not hold yet.
TEST_F(ChannelPoolTest, ConcurrentRegistrationsOfOneIdCallTheFactoryOnce) {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<gateway::Channel*> got(kThreads, nullptr);
  {
    // The inner scope joins the threads at its end, so every slot of `got` is written before the
    // checks read it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto ch = pool->Register(base::Context::Background(), a, {});
        // Each thread writes only its own slot, which needs no lock.
        if (ch) got[i] = ch->get();
        (void)pool->Get(a);
        (void)pool->Count();
      });
    }
  }
  EXPECT_EQ(factory->calls, 1);
  for (auto* ch : got) EXPECT_EQ(ch, got[0]);
}

// A Disconnect writes to the database (the instance stores its disconnection), while a handler inside a transaction
// that holds SQLite's write lock may be looking a channel up: no lock of the pool may be held across it. Test builds
// end the process when one is.
TEST_F(ChannelPoolTest, DisconnectsWriteToTheDatabaseWithNoLockOfThePoolHeld) {
  base::sqlite::testing::TempDir dir;
  auto db = base::sqlite::Database::Open(dir.File("pool.db"), {.journal_mode = "WAL"}).value();
  ASSERT_TRUE(db->Exec(base::Context::Background(), "CREATE TABLE disconnected (id TEXT)"));
  // The script holds its own copies of the handle and the id, because it runs long after this
  // factory call has returned.
  factory->make = [&](const base::Uuid& id) {
    return std::make_shared<ScriptedDisconnect>(id, [db, id] {
      ASSERT_TRUE(db->Exec(base::Context::Background(), "INSERT INTO disconnected (id) VALUES (?)", id.String()));
    });
  };
  ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
  ASSERT_TRUE(pool->Register(base::Context::Background(), b, {}));
  pool->Remove(a);
  ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
  pool->DisconnectAll();
  auto row = db->QueryRow(base::Context::Background(), "SELECT count(*) FROM disconnected").value();
  // Three rows: one from Remove(a), then two from DisconnectAll, which finds the new instance of a
  // and the first one of b.
  EXPECT_EQ(row.GetInt64(0).value(), 3);
  EXPECT_EQ(pool->Count(), 0);
}

// Holds a's Disconnect open with a promise, and meanwhile uses the pool from this thread and
// registers a again from another.
TEST_F(ChannelPoolTest, AnInstanceTakenOutDisconnectsWhileThePoolServesAndItsIdWaitsForIt) {
  std::promise<void> release;
  // Shared because the script is stored in a std::function, which needs a copyable callable, and
  // because each instance made for a waits on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> disconnecting{false};
  std::atomic<bool> disconnected{false};
  factory->make = [&](const base::Uuid& id) -> std::shared_ptr<FakeChannel> {
    if (id != a) return std::make_shared<FakeChannel>(id);
    return std::make_shared<ScriptedDisconnect>(id, [&, released] {
      disconnecting = true;
      released.wait();
      disconnected = true;
    });
  };
  std::atomic<int> createdWhileDisconnecting{0};
  factory->onCreate = [&](const base::Uuid& id) {
    // Counts a creation of a that falls between the start and the end of the old instance's
    // Disconnect; the pool must keep this at 0.
    if (id == a && disconnecting && !disconnected) createdWhileDisconnecting.fetch_add(1);
  };
  ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
  ASSERT_TRUE(pool->Register(base::Context::Background(), b, {}));
  std::jthread remover([&] { pool->Remove(a); });
  // Without this wait the checks below could run before the removal had reached Disconnect.
  ASSERT_TRUE(testkit::Eventually([&] { return disconnecting.load(); }));

  // Meanwhile every other operation goes through.
  EXPECT_FALSE(pool->Get(a).second);
  EXPECT_TRUE(pool->Get(b).second);
  EXPECT_EQ(pool->Count(), 1);
  const base::Uuid c = base::Uuid::NewV4();
  ASSERT_TRUE(pool->Register(base::Context::Background(), c, {}));
  pool->Remove(b);
  // Only c is left: a went out when its removal began, b just now.
  EXPECT_EQ(pool->Count(), 1);

  // A registration of the leaving id waits for its Disconnect: one channel never has two live instances.
  std::atomic<bool> registered{false};
  std::jthread registrar([&] {
    ASSERT_TRUE(pool->Register(base::Context::Background(), a, {}));
    registered = true;
  });
  // This looks at a single moment; the counter read at the end covers the whole time the old
  // instance was disconnecting.
  EXPECT_FALSE(registered.load());
  release.set_value();
  ASSERT_TRUE(testkit::Eventually([&] { return registered.load(); }));
  EXPECT_EQ(createdWhileDisconnecting, 0);
  EXPECT_TRUE(disconnected.load());
  EXPECT_TRUE(pool->Get(a).second);
}

}  // namespace
}  // namespace tolm::gateway::channel::pool
