/*
 * Exercises the channel module's start-up reconnect, its pool evictor and its container wiring
 * with scripted channels and a temporary SQLite store. The reconnect and evictor tests share a
 * fixture that supplies the repository, pool, context and scripted factory, and judge the outcome
 * by the pool's content, the factory's recorded configs and the captured log. The wiring test
 * builds its own container, takes the channel factory from it and feeds events straight into one
 * adapter instance, then reads the tables and the polling strategy. Results of background tasks
 * are read after the task group's or evictor's Wait wherever the test depends on the task having
 * ended.
 */
#include "gateway/internal/channel/module.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/internal/channel/services/gateway/whatsapp/testing/channel_fixture.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"
#include "testkit/eventually.h"

namespace tolm::gateway::channel {
namespace {

class ModuleTest : public ::testing::Test, protected usecases::testing::UseCaseFixture {
 protected:
  // Must stay declared before log: members are initialised in declaration order, and log's
  // initialiser reads this pointer.
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  base::log::Logger log{logs};
};

// Five rows are stored and three qualify. "never-paired" is left out for its empty address
// although it is CONNECTING, and "idle" for its DISCONNECTED status although it has an address.
TEST_F(ModuleTest, ReconnectsTheLiveChannelsInOrderPastAFailure) {
  auto first = Stored("a", "o", "CONNECTED", "1@s.whatsapp.net");
  auto second = Stored("b", "o", "CONNECTING", "2@s.whatsapp.net");
  auto third = Stored("c", "o", "CONNECTED", "3@s.whatsapp.net");
  Stored("never-paired", "o", "CONNECTING", "");
  Stored("idle", "o", "DISCONNECTED", "4@s.whatsapp.net");
  int made = 0;
  factory->prepare = [&](usecases::testing::ScriptedChannel& c) {
    // The counter goes 1, 2, 3 as instances are made, so the error lands on the second one, which
    // is channel "b" because the order is checked below.
    if (++made == 2) c.connectError = base::Error::New("refused");
  };
  base::TaskGroup tasks;
  StartReconnect(ctx, *repo, pool, tasks, {.delay = std::chrono::milliseconds(20)}, log);
  tasks.Wait();
  ASSERT_EQ(factory->configs.size(), 3u);
  EXPECT_EQ(factory->configs[0].OwnerRemoteID, "1@s.whatsapp.net");
  EXPECT_EQ(factory->configs[1].OwnerRemoteID, "2@s.whatsapp.net");
  EXPECT_EQ(factory->configs[2].OwnerRemoteID, "3@s.whatsapp.net");
  // Three and not two: the channel whose connect was refused stays registered in the pool.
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
    // Attribute 0 has to be the channel id as a string; std::get throws if the record holds
    // another type there.
    EXPECT_EQ(std::get<std::string>(r.attrs.at(0).value), second.ID.String());
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(EventNames(), std::vector<std::string>{});  // the task stores nothing
}

// The count is logged even when no channel qualifies, and it is the first record; the factory is
// then never asked for an instance.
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
  // A plain field without a lock: the removal's task writes it, and the test reads it only after
  // evictor.Wait() has seen that task end.
  std::thread::id disconnectedOn;
};

TEST_F(ModuleTest, EvictionRemovesBeforeItReturnsAndNeverDisconnectsOnTheChannelsOwnTask) {
  auto ch = Stored("a", "o", "CONNECTED");
  auto self = std::make_shared<SelfEvicting>(ch.ID.UUID());
  // Hands out one prepared instance whatever id or config is asked for, so the test keeps its own
  // reference and can inspect the channel after the pool has let go of it.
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
  // Plays the client's event task. eventTask is written on this thread and read after join, so it
  // needs no synchronisation of its own.
  std::thread events([&] {
    eventTask = std::this_thread::get_id();
    evictor.Remove(ch.ID.UUID());
  });
  events.join();
  // Out of the pool by the time Remove returns, so the channel stores its logged-out event after that.
  EXPECT_EQ(p->Count(), 0);
  // Read before Wait, so the disconnect must already have happened when Remove returned, not
  // merely by the end of the removal's task.
  EXPECT_EQ(self->disconnects.load(), 1);
  evictor.Wait();
  EXPECT_NE(self->disconnectedOn, eventTask);
}


// The WhatsApp adapter as the module wires it: a batch of mapped events is stored with its outbox rows in one
// transaction, and storing it leaves no nudge for the domain lane's dispatcher, while the shared unit of work still
// gives one after its commits.
TEST(ChannelModuleWiringTest, TheAdaptersEventsAreStoredAtomicallyWithoutWakingTheDispatcher) {
  using namespace std::chrono_literals;
  // The module's parts log to the default logger.
  struct QuietDefault {
    // This initialiser runs before the constructor body, so the old logger is saved before it is
    // replaced. The destructor puts it back even when an ASSERT leaves the test early.
    base::log::Logger previous = base::log::Default();
    QuietDefault() { base::log::SetDefault(base::log::Logger(std::make_shared<base::log::CaptureSink>())); }
    ~QuietDefault() { base::log::SetDefault(previous); }
  } quiet;
  // Declared ahead of the store so that it is destroyed after the test's own references to the
  // store.
  base::sqlite::testing::TempDir dir;
  core::sqlite::MigrationOptions options;
  options.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
  auto opened = core::sqlite::NewSqliteStore(dir.File("gateway.db"), options);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<core::sqlite::SqliteStore> store = *opened;
  // Pauses far longer than the probe below: only a pending nudge ends a wait within it.
  auto wake = core::mediator::NewSqliteWalPollingStrategy(1h, 1h);
  // True when a nudge ends the wait within 100 ms. With none pending the probe's deadline ends it,
  // so a false answer costs the full 100 ms.
  auto nudgePending = [&] {
    auto [probe, cancel] = base::Context::Background().WithTimeout(100ms);
    const bool nudged = wake->Wait(probe, "").has_value();
    cancel();
    return nudged;
  };

  core::Container c({}, [](const std::string&) {});
  c.Provide<core::sqlite::SqliteStore>(
      [&](core::Container&) -> base::Result<std::shared_ptr<core::sqlite::SqliteStore>> { return store; });
  c.Provide<core::repositories::DomainEventRepository>(
      [&](core::Container&) -> base::Result<std::shared_ptr<core::repositories::DomainEventRepository>> {
        return std::shared_ptr<core::repositories::DomainEventRepository>(
            core::repositories::NewSqliteDomainEventRepository(store, "gateway"));
      });
  c.Provide<core::unitofwork::UnitOfWork>(
      [&](core::Container&) -> base::Result<std::shared_ptr<core::unitofwork::UnitOfWork>> {
        // Shares wake with the probe above, so a nudge given by this unit of work is one that
        // nudgePending can see.
        return std::shared_ptr<core::unitofwork::UnitOfWork>(core::unitofwork::NewSqliteUnitOfWork(store->DB(), wake));
      });
  c.Apply(Module());
  auto factory = c.Get<gateway::ChannelFactory>();
  ASSERT_TRUE(factory) << factory.error().Text();
  auto made = (*factory)->Create(base::Uuid::NewV4(), {.ProxyURL = "", .OwnerRemoteID = "", .OwnerID = "o"});
  ASSERT_TRUE(made) << made.error().Text();
  // Without an overlay the module must build the real adapter. The pointer is borrowed from made,
  // which keeps the channel alive to the end of the test.
  auto* channel = dynamic_cast<whatsapp::PellixChannel*>(made->get());
  ASSERT_NE(channel, nullptr);
  const std::string id = channel->GetChannelID().String();
  // Counts this channel's rows only. A failed query gives -1, which matches neither expected
  // count.
  auto rows = [&](const char* table) {
    auto row = store->DB()->QueryRow({}, std::string("SELECT count(*) FROM ") + table + " WHERE entity_id = ?", id);
    EXPECT_TRUE(row.has_value());
    return row ? *row->GetInt64(0) : -1;
  };

  struct Case {
    const char* name;
    bool refuseOutbox;
    int64_t rows;  // in each of the event log and the outbox, afterwards
  };
  // The refused case has to come first: it expects 0 rows, and the row stored by the other case
  // would still be there.
  for (const Case& k : {Case{"the outbox insert fails: the event row goes with it", true, 0},
                        Case{"both rows are stored", false, 1}}) {
    SCOPED_TRACE(k.name);
    if (k.refuseOutbox) {
      // RAISE(ABORT) undoes only the failing statement, so an event row inserted earlier would
      // survive unless both inserts share a transaction that is rolled back.
      ASSERT_TRUE(store->DB()->Exec({}, "CREATE TRIGGER refuse_outbox BEFORE INSERT ON shared_outbox "
                                        "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END"));
    }
    whatsapp::PellixChannelInternals::HandleEvent(*channel, pellix::events::Event::Make(pellix::events::Connected{}));
    if (k.refuseOutbox) {
      // Dropped before the next case, whose outbox insert would otherwise be refused as well.
      ASSERT_TRUE(store->DB()->Exec({}, "DROP TRIGGER refuse_outbox"));
    }
    EXPECT_EQ(rows("shared_events"), k.rows);
    EXPECT_EQ(rows("shared_outbox"), k.rows);
    EXPECT_FALSE(nudgePending());
  }

  // The counterpart to the checks above: even an empty unit of work leaves a nudge, which also
  // shows that the probe can detect one and that its false answers mean something.
  auto uow = c.Get<core::unitofwork::UnitOfWork>();
  ASSERT_TRUE(uow);
  ASSERT_TRUE((*uow)->Execute({}, [](const base::Context&) { return base::Ok(); }));
  EXPECT_TRUE(nudgePending());
}

}  // namespace
}  // namespace tolm::gateway::channel
