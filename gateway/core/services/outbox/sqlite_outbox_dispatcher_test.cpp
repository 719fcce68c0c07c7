#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "base/json/raw.h"
#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/core/services/outbox/claim.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "testkit/eventually.h"

namespace tolm::gateway::core::outbox {
namespace {

using base::json::RawJson;
using base::sqlite::testing::TempDir;

const base::Uuid kEntity = *base::Uuid::Parse("7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11");
const base::Time kStart = *base::Time::Date(2026, 12, 17, 12, 0, 0, 0);

// What a handler saw of one event.
struct Seen {
  std::string id, entity, owner, name, payload;
  bool ctxDone = false;
};

// A handler of one name with a script: fail the first `failures` calls (all when negative).
class ScriptedHandler final : public mediator::DomainEventHandler {
 public:
  explicit ScriptedHandler(std::string name) : name_(std::move(name)) {}
  std::string EventName() const override { return name_; }
  mediator::HandlerCommit Commit() const override { return commit; }
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override {
    if (block) block(ctx);
    std::lock_guard lock(mu_);
    const auto* id = dynamic_cast<const EventIDProvider*>(&event);
    const auto* payload = dynamic_cast<const PayloadProvider*>(&event);
    seen_.push_back({id ? id->GetEventID() : "", event.GetEntityID().String(), event.GetOwnerID(),
                     event.GetEventName(), payload ? payload->GetPayload() : "", ctx.Done()});
    if (failures < 0 || static_cast<int>(seen_.size()) <= failures) {
      return base::Fail(base::Error::New("failure " + std::to_string(seen_.size())));
    }
    return base::Ok();
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int failures = 0;
  std::function<void(const base::Context&)> block;
  mediator::HandlerCommit commit = mediator::HandlerCommit::kWithRow;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Records each Wait of the loop with the number of events dispatched by then; returns only when told to (or when
// the loop's context ends), so the test decides when the next claim happens.
class SteppedStrategy final : public mediator::NotifyStrategy {
 public:
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  base::Status Notify(const base::Context&, std::string_view) override {
    steps.TrySend(1);
    return base::Ok();
  }
  base::Status Wait(const base::Context& ctx, std::string_view source) override {
    {
      std::lock_guard lock(mu);
      waits.push_back(dispatched ? dispatched() : 0);
      lanes.push_back(std::string(source));
      foundBefore.push_back(found);
      found = false;
    }
    auto r = steps.Recv(ctx);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  void RowsFound(std::string_view) override {
    std::lock_guard lock(mu);
    found = true;
  }
  std::vector<size_t> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  // Per Wait, whether the loop said it had found rows since the one before.
  std::vector<bool> FoundBefore() {
    std::lock_guard lock(mu);
    return foundBefore;
  }

  std::function<size_t()> dispatched;
  std::atomic<bool> closed{false};
  base::Chan<int> steps{1};
  std::mutex mu;
  std::vector<size_t> waits;
  std::vector<std::string> lanes;
  bool found = false;
  std::vector<bool> foundBefore;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::MigrationOptions quiet;
    quiet.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    store = sqlite::NewSqliteStore(dir.File("data"), quiet).value();
    repo = std::make_shared<repositories::SqliteDomainEventRepository>(store, "gateway", clock);
    m->Register(handler);
  }
  void TearDown() override { (void)store->Close(); }

  std::shared_ptr<SqliteOutboxDispatcher> dispatcher(std::shared_ptr<mediator::NotifyStrategy> n) {
    return NewSqliteOutboxDispatcher(store->DB(), m, "gateway", std::move(n),
                                     {.clock = clock, .log = base::log::Logger(logs)});
  }
  // Stores n events of the handled name, each in its own save (so each gets its own created_at).
  std::vector<std::string> storeEvents(int n, const std::string& name = "test.happened") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto ev = std::make_shared<DomainEvent<RawJson>>(detail::NewDomainEventAt(
          clock->Now(), name, kEntity, "owner-1", RawJson{R"({"n":)" + std::to_string(i) + "}"}));
      EXPECT_TRUE(repo->Save(ctx, ev));
      ids.push_back(ev->ID.String());
      clock->Advance(std::chrono::milliseconds(1));
    }
    return ids;
  }
  void insertRow(const std::string& id, const std::string& name, const std::string& payload,
                 std::optional<std::string> owner = "row-owner") {
    ASSERT_TRUE(store->DB()->Exec(ctx,
                                  "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, "
                                  "created_at) VALUES (?, ?, NULL, ?, ?, 'gateway', ?)",
                                  id, name, owner, payload, base::Millis(clock->Now())));
  }
  base::sqlite::Row row(const std::string& id) {
    return store->DB()
        ->QueryRow(ctx,
                   "SELECT attempts, last_error, processed_at, dead_at, claimed_by, lease_until FROM shared_outbox "
                   "WHERE id = ?",
                   id)
        .value();
  }
  size_t drain(SqliteOutboxDispatcher& d) { return d.drain(ctx).value(); }

  TempDir dir;
  base::Context ctx;
  std::shared_ptr<base::TestClock> clock = std::make_shared<base::TestClock>(kStart);
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  std::shared_ptr<sqlite::SqliteStore> store;
  std::shared_ptr<repositories::SqliteDomainEventRepository> repo;
  std::shared_ptr<mediator::ChannelMediator> m = mediator::NewChannelMediator(base::log::Logger(logs));
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>("test.happened");
};

// Processed rows stay in the outbox, so a claim that scanned the table would slow down with every event ever stored.
TEST_F(DispatcherTest, AClaimWalksTheLanesUnprocessedRowsNeverTheWholeOutbox) {
  struct Case {
    std::string_view sql;
    std::vector<base::sqlite::Value> args;
  };
  const Case cases[] = {
      {kClaimUpdate, {"token", int64_t{2}, "gateway", int64_t{1}, int64_t{50}}},
      {kSelectClaimed, {"gateway", "token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = store->DB()->QueryArgs(ctx, "EXPLAIN QUERY PLAN " + std::string(c.sql), c.args);
    ASSERT_TRUE(plan) << plan.error().Text();
    for (const auto& step : *plan) {
      const std::string detail = step.GetText(3).value();
      EXPECT_EQ(detail.find("SCAN shared_outbox"), std::string::npos) << detail;
      EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
    }
  }
}

TEST_F(DispatcherTest, ClaimsInBatchesOfFiftyOldestFirst) {
  auto ids = storeEvents(120);
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  EXPECT_EQ(drain(*d), 50u);
  EXPECT_EQ(drain(*d), 50u);
  EXPECT_EQ(drain(*d), 20u);
  EXPECT_EQ(drain(*d), 0u);
  auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 120u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(seen[i].id, ids[i]);
  EXPECT_EQ(store->DB()->QueryRow(ctx, "SELECT count(*) FROM shared_outbox WHERE processed_at = ? AND claimed_by "
                                       "IS NULL AND lease_until = ?",
                                  base::Millis(clock->Now()), base::Millis(clock->Now()) + 30000)
                ->GetInt64(0)
                .value(),
            120);
}

TEST_F(DispatcherTest, FullBatchesClaimAgainWithoutWaiting) {
  storeEvents(120);
  auto strategy = std::make_shared<SteppedStrategy>();
  strategy->dispatched = [this] { return handler->seen().size(); };
  auto d = dispatcher(strategy);
  d->Start(ctx);
  d->Start(ctx);  // one loop
  ASSERT_TRUE(testkit::Eventually([&] { return strategy->Waits().size() == 1; }));
  EXPECT_EQ(strategy->Waits(), (std::vector<size_t>{120}));  // 50, 50 and 20 without a wait between them
  EXPECT_EQ(strategy->lanes.front(), "gateway");
  d->Stop();
  d->Stop();
  EXPECT_TRUE(strategy->closed);
  EXPECT_EQ(logs->WithMessage("sqlite outbox dispatcher: started").size(), 1u);
  auto stopped = logs->WithMessage("sqlite outbox dispatcher: stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].attrs[0].key, "source");
  EXPECT_EQ(std::get<std::string>(stopped[0].attrs[0].value), "gateway");
  auto later = dispatcher(strategy);
  later->Stop();  // before Start: nothing
  EXPECT_EQ(logs->WithMessage("sqlite outbox dispatcher: stopped").size(), 1u);
}

// Rows stored where nothing nudges the lane (as received messages are) are found by a look after a wait: the loop
// says so before its next wait, so that a busy lane is not left to the pause a quiet one has grown to.
TEST_F(DispatcherTest, ALookThatFindsRowsSaysSoBeforeItsNextWait) {
  storeEvents(120);
  auto strategy = std::make_shared<SteppedStrategy>();
  strategy->dispatched = [this] { return handler->seen().size(); };
  auto d = dispatcher(strategy);
  d->Start(ctx);
  ASSERT_TRUE(testkit::Eventually([&] { return strategy->Waits().size() == 1; }));
  ASSERT_TRUE(strategy->steps.TrySend(1));  // a look that finds nothing
  ASSERT_TRUE(testkit::Eventually([&] { return strategy->Waits().size() == 2; }));
  storeEvents(3);
  ASSERT_TRUE(strategy->steps.TrySend(1));
  ASSERT_TRUE(testkit::Eventually([&] { return strategy->Waits().size() == 3; }));
  d->Stop();
  EXPECT_EQ(strategy->Waits(), (std::vector<size_t>{120, 120, 123}));
  // After 50, 50 and 20 rows; after none; after 3.
  EXPECT_EQ(strategy->FoundBefore(), (std::vector<bool>{true, false, true}));
}

// A backlog whose last batch is full ends on a look that finds nothing: the full batches before it found rows, and
// the loop says so all the same, or the lane would be left to the longest pause however busy it was.
TEST_F(DispatcherTest, ABacklogEndingInAFullBatchSaysItFoundRowsBeforeItsNextWait) {
  for (int rows : {50, 100, 149}) {
    SCOPED_TRACE(rows);
    storeEvents(rows);
    const size_t seen = handler->seen().size();
    auto strategy = std::make_shared<SteppedStrategy>();
    strategy->dispatched = [this] { return handler->seen().size(); };
    auto d = dispatcher(strategy);
    d->Start(ctx);
    ASSERT_TRUE(testkit::Eventually([&] { return strategy->Waits().size() == 1; }));
    d->Stop();
    EXPECT_EQ(strategy->Waits(), (std::vector<size_t>{seen + static_cast<size_t>(rows)}));
    EXPECT_EQ(strategy->FoundBefore(), (std::vector<bool>{true}));
  }
}

TEST_F(DispatcherTest, AFailingRowWaitsOutItsLeaseAndIsDeadLetteredAtTheFifthFailure) {
  handler->failures = -1;
  auto id = storeEvents(1).front();
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(drain(*d), 1u);
    auto r = row(id);
    EXPECT_EQ(r.GetInt64(0).value(), attempt);
    EXPECT_EQ(r.GetText(1).value(), "failure " + std::to_string(attempt));
    if (attempt == 5) break;
    EXPECT_FALSE(r.GetNullText(4).value() == std::nullopt);  // still claimed
    // The lease holds up to and including its last millisecond.
    EXPECT_EQ(drain(*d), 0u);
    clock->Advance(std::chrono::milliseconds(30000));
    EXPECT_EQ(drain(*d), 0u);
    clock->Advance(std::chrono::milliseconds(1));
  }
  auto r = row(id);
  EXPECT_EQ(r.GetNullInt64(2).value(), std::nullopt);              // never processed
  EXPECT_EQ(r.GetNullInt64(3).value(), base::Millis(clock->Now()));  // dead
  EXPECT_EQ(r.GetNullText(4).value(), std::nullopt);
  clock->Advance(std::chrono::minutes(5));
  EXPECT_EQ(drain(*d), 0u);
  EXPECT_EQ(handler->seen().size(), 5u);

  auto retries = logs->WithMessage("sqlite outbox dispatcher: dispatch failed, will retry after lease");
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_EQ(retries[0].level, base::log::Level::kError);
  std::vector<std::string> keys;
  for (const auto& a : retries[3].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "event", "attempts", "error"}));
  EXPECT_EQ(std::get<int64_t>(retries[3].attrs[2].value), 4);
  auto dead = logs->WithMessage("sqlite outbox dispatcher: dead-lettering event");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].level, base::log::Level::kWarn);
  EXPECT_EQ(std::get<int64_t>(dead[0].attrs[2].value), 5);
}

TEST_F(DispatcherTest, ARetryKeepsItsErrorAndDoesNotHoldBackYoungerRows) {
  handler->failures = 1;
  auto first = storeEvents(1).front();
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  ASSERT_EQ(drain(*d), 1u);
  auto younger = storeEvents(1).front();
  ASSERT_EQ(drain(*d), 1u);  // the younger row only
  EXPECT_EQ(handler->seen().back().id, younger);
  clock->Advance(std::chrono::milliseconds(30001));
  ASSERT_EQ(drain(*d), 1u);
  auto r = row(first);
  EXPECT_EQ(r.GetInt64(0).value(), 1);
  EXPECT_EQ(r.GetText(1).value(), "failure 1");
  EXPECT_EQ(r.GetNullInt64(2).value(), base::Millis(clock->Now()));
}

TEST_F(DispatcherTest, RowsAreRebuiltFromTheirEnvelopeOrFromTheRowAlone) {
  handler = std::make_shared<ScriptedHandler>("row.name");
  m = mediator::NewChannelMediator(base::log::Logger(logs));
  m->Register(handler);
  insertRow("r1", "row.name", "not json");
  clock->Advance(std::chrono::milliseconds(1));
  insertRow("r2", "row.name", R"({"id":"bad","entityId":"7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11","name":"","x":1})");
  clock->Advance(std::chrono::milliseconds(1));
  insertRow("r3", "other.name",
            R"({"id":"00000000-0000-4000-8000-000000000003","ownerId":"env-owner","name":"row.name",)"
            R"("time":"2026-12-17T12:00:00Z","payload":{"a":1}})",
            std::nullopt);
  clock->Advance(std::chrono::milliseconds(1));
  insertRow("r4", "row.name", R"({"time":"yesterday"})");
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  ASSERT_EQ(drain(*d), 4u);
  auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 4u);
  const std::string nil = base::Uuid().String();
  // Not JSON: nil ids, the row's name and owner, the whole text as payload.
  EXPECT_EQ(seen[0].id, nil);
  EXPECT_EQ(seen[0].entity, nil);
  EXPECT_EQ(seen[0].owner, "row-owner");
  EXPECT_EQ(seen[0].payload, "not json");
  // An envelope with an unparsable id, an empty name and no payload.
  EXPECT_EQ(seen[1].id, nil);
  EXPECT_EQ(seen[1].entity, kEntity.String());
  EXPECT_EQ(seen[1].owner, "row-owner");
  EXPECT_EQ(seen[1].name, "row.name");
  EXPECT_EQ(seen[1].payload, R"({"id":"bad","entityId":"7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11","name":"","x":1})");
  // The envelope's own values win; a NULL owner column reads as empty.
  EXPECT_EQ(seen[2].id, "00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(seen[2].owner, "env-owner");
  EXPECT_EQ(seen[2].payload, R"({"a":1})");
  // A time that is not RFC 3339 makes the envelope undecodable.
  EXPECT_EQ(seen[3].payload, R"({"time":"yesterday"})");
  auto warned = logs->WithMessage("outbox dispatcher: failed to unmarshal payload envelope, using raw payload");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(std::get<std::string>(warned[0].attrs[0].value), "r1");
  EXPECT_EQ(std::get<std::string>(warned[0].attrs[1].value), "row.name");
  EXPECT_EQ(store->DB()->QueryRow(ctx, "SELECT count(*) FROM shared_outbox WHERE processed_at IS NOT NULL")
                ->GetInt64(0)
                .value(),
            4);
}

TEST_F(DispatcherTest, HandlersReadTheRebuiltEventAsTheirTypedPayload) {
  contracts::ChannelSyncStartedPayload payload{.ChannelID = kEntity, .OwnerID = "o-1",
                                              .StartedAt = base::Time::Unix(1700000000)};
  auto stored = std::make_shared<DomainEvent<contracts::ChannelSyncStartedPayload>>(
      detail::NewDomainEventAt(kStart, "test.happened", kEntity, "o-1", payload));
  ASSERT_TRUE(repo->Save(ctx, stored));
  struct Typed final : mediator::DomainEventHandler {
    std::string EventName() const override { return "test.happened"; }
    mediator::HandlerCommit Commit() const override { return mediator::HandlerCommit::kWithRow; }
    base::Status Handle(const base::Context&, const DomainEventI& event) override {
      auto typed = UnmarshalDomainEvent<contracts::ChannelSyncStartedPayload>(event);
      if (!typed) return base::Fail(typed.error());
      got = typed->Payload;
      json = dynamic_cast<const EventMarshaler&>(event).MarshalJSON().value();
      return base::Ok();
    }
    contracts::ChannelSyncStartedPayload got;
    std::string json;
  };
  auto typed = std::make_shared<Typed>();
  m = mediator::NewChannelMediator(base::log::Logger(logs));
  m->Register(typed);
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  ASSERT_EQ(drain(*d), 1u);
  EXPECT_EQ(typed->got.OwnerID, "o-1");
  EXPECT_TRUE(typed->got.StartedAt.Equal(payload.StartedAt));
  // The rebuilt event writes the very envelope that was stored.
  EXPECT_EQ(typed->json, stored->MarshalJSON().value());
}

// What the handlers write, alone or in a unit of work, can be written again from the row, so it does not wait for
// the disk; the producers' commits, outside the dispatcher, still do.
TEST_F(DispatcherTest, HandlersCommitWithoutWaitingForTheDiskAndProducersStillWait) {
  auto level = [&](const base::Context& c) {
    return store->DB()->ForContext(c).QueryRow(c, "PRAGMA synchronous").value().GetInt64(0).value();
  };
  std::vector<int64_t> levels;
  handler->block = [&](const base::Context& c) {
    levels.push_back(level(c));
    auto uow = unitofwork::NewSqliteUnitOfWork(store->DB(), nullptr);
    EXPECT_TRUE(uow->Execute(c, [&](const base::Context& tx) {
      levels.push_back(level(tx));
      return base::Ok();
    }));
  };
  storeEvents(1);
  ASSERT_EQ(drain(*dispatcher(std::make_shared<SteppedStrategy>())), 1u);
  EXPECT_EQ(levels, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(level(ctx), 2);
}

TEST_F(DispatcherTest, StopHandsTheBatchInHandTheCancelledContextAndLeavesItClaimed) {
  auto ids = storeEvents(3);
  std::atomic<bool> entered{false};
  handler->block = [&](const base::Context& c) {
    entered = true;
    (void)c.WaitFor(std::chrono::seconds(5));
  };
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  d->Start(ctx);
  ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));
  d->Stop();
  auto seen = handler->seen();
  ASSERT_EQ(seen.size(), 3u);  // every row of the batch was handed on, each with the ended context
  for (const auto& s : seen) EXPECT_TRUE(s.ctxDone);
  for (const auto& id : ids) {
    auto r = row(id);
    EXPECT_EQ(r.GetNullInt64(2).value(), std::nullopt);
    EXPECT_NE(r.GetNullText(4).value(), std::nullopt);
  }
}

TEST_F(DispatcherTest, ACommitReachesItsHandlerWithoutWaitingOutThePoll) {
  auto wake = mediator::NewSqliteWalPollingStrategy(mediator::kMinPollInterval, mediator::kMaxPollInterval);
  auto uow = unitofwork::NewSqliteUnitOfWork(store->DB(), wake);
  auto d = dispatcher(wake);
  d->Start(ctx);
  // Let the idle lane back off to a long pause.
  ASSERT_TRUE(testkit::Eventually([&] { return wake->Current() >= std::chrono::milliseconds(800); }));
  const auto committed = std::chrono::steady_clock::now();
  ASSERT_TRUE(uow->Execute(ctx, [&](const base::Context& tx) -> base::Status {
    std::vector<repositories::DomainEventPtr> evs;
    for (int i = 0; i < 3; ++i) {
      evs.push_back(std::make_shared<DomainEvent<RawJson>>(
          detail::NewDomainEventAt(clock->Now(), "test.happened", kEntity, "o", RawJson{std::to_string(i)})));
    }
    return repo->SaveAll(tx, evs);
  }));
  ASSERT_TRUE(testkit::Eventually([&] { return handler->seen().size() == 3; }));
  // Far less than the pause that was under way: the nudge ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - committed, std::chrono::milliseconds(500));
  // The nudge resets the long pause. The commit can also land just before a regular claim, which then handles the
  // events while the nudge is still pending; the reset comes with the next wait, so it is awaited, not read at once.
  EXPECT_TRUE(testkit::Eventually([&] { return wake->Current() < std::chrono::milliseconds(800); }));
  d->Stop();
}

TEST_F(DispatcherTest, TheLanesOwnerReleasesClaimsLeftByAnEarlierProcessBeforeItsFirstClaim) {
  // An earlier process claimed the two oldest rows (one of them had failed once) and died with their leases
  // running; a younger row was never claimed.
  auto ids = storeEvents(4);
  const int64_t lease = base::Millis(clock->Now()) + 30000;
  ASSERT_TRUE(store->DB()->Exec(
      ctx, "UPDATE shared_outbox SET claimed_by = 'dead-token', lease_until = ? WHERE id IN (?, ?)", lease, ids[0],
      ids[1]));
  ASSERT_TRUE(
      store->DB()->Exec(ctx, "UPDATE shared_outbox SET attempts = 1, last_error = 'busy' WHERE id = ?", ids[1]));
  ASSERT_TRUE(store->DB()->Exec(ctx, "UPDATE shared_outbox SET processed_at = 1 WHERE id = ?", ids[3]));

  struct Case {
    bool owns;
    std::vector<std::string> handled;  // while the leases still run
  };
  for (const Case& c : {Case{false, {ids[2]}}, Case{true, {ids[0], ids[1], ids[2]}}}) {
    SCOPED_TRACE(c.owns);
    ASSERT_TRUE(store->DB()->Exec(
        ctx, "UPDATE shared_outbox SET processed_at = NULL, lease_until = NULL WHERE id = ?", ids[2]));
    const size_t before = handler->seen().size();
    auto strategy = std::make_shared<SteppedStrategy>();
    auto d = NewSqliteOutboxDispatcher(store->DB(), m, "gateway", strategy,
                                       {.clock = clock, .log = base::log::Logger(logs), .ownsLane = c.owns});
    d->Start(ctx);
    ASSERT_TRUE(testkit::Eventually([&] { return strategy->Waits().size() == 1; }));
    d->Stop();
    auto seen = handler->seen();
    std::vector<std::string> handled;
    for (size_t i = before; i < seen.size(); ++i) handled.push_back(seen[i].id);
    EXPECT_EQ(handled, c.handled);
  }
  // The release keeps what the rows went through; a processed row is not touched.
  auto failed = row(ids[1]);
  EXPECT_EQ(failed.GetInt64(0).value(), 1);
  EXPECT_EQ(failed.GetText(1).value(), "busy");
  EXPECT_NE(failed.GetNullInt64(2).value(), std::nullopt);
  EXPECT_EQ(row(ids[3]).GetNullInt64(2).value(), 1);
  auto released = logs->WithMessage("sqlite outbox dispatcher: released claims of an earlier process");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(released[0].attrs[1].value), 2);
}

TEST_F(DispatcherTest, AClaimFailureIsLoggedAndTheLoopGoesOn) {
  auto strategy = std::make_shared<SteppedStrategy>();
  auto d = dispatcher(strategy);
  ASSERT_TRUE(store->DB()->Exec(ctx, "ALTER TABLE shared_outbox RENAME TO shared_outbox_away"));
  d->Start(ctx);
  ASSERT_TRUE(testkit::Eventually([&] { return strategy->Waits().size() == 1; }));
  auto errors = logs->WithMessage("sqlite outbox dispatcher: drain error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::get<std::string>(errors[0].attrs[0].value), "gateway");
  EXPECT_TRUE(std::get<base::Error>(errors[0].attrs[1].value).Text().starts_with("claim update: "));
  ASSERT_TRUE(store->DB()->Exec(ctx, "ALTER TABLE shared_outbox_away RENAME TO shared_outbox"));
  storeEvents(1);
  strategy->Notify(ctx, "gateway");
  ASSERT_TRUE(testkit::Eventually([&] { return handler->seen().size() == 1; }));
  d->Stop();
}


// Writes one effect row per event through the gateway's handle, joining what the context carries; a test may look
// at the file from outside meanwhile.
class EffectHandler final : public mediator::DomainEventHandler {
 public:
  EffectHandler(std::string name, std::shared_ptr<base::sqlite::Database> db) : name_(std::move(name)), db_(db) {}
  std::string EventName() const override { return name_; }
  mediator::HandlerCommit Commit() const override { return mediator::HandlerCommit::kWithRow; }
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override {
    const std::string id = dynamic_cast<const EventIDProvider&>(event).GetEventID();
    if (auto r = db_->ForContext(ctx).Exec(ctx, "INSERT INTO effects (id) VALUES (?)", id); !r) {
      return base::Fail(r.error());
    }
    if (after) after(id);
    if (failing.contains(id)) return base::Fail(base::Error::New("refused " + id));
    return base::Ok();
  }
  std::function<void(const std::string&)> after;
  std::set<std::string> failing;

 private:
  std::string name_;
  std::shared_ptr<base::sqlite::Database> db_;
};

class BatchTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    ASSERT_TRUE(store->DB()->Exec(ctx, "CREATE TABLE effects (id TEXT PRIMARY KEY)"));
    effects = std::make_shared<EffectHandler>("test.effect", store->DB());
    m->Register(effects);
    // A reader of its own, as the daemon or the console reads the file: it sees only what is committed.
    outside = base::sqlite::Database::Open(store->Path(), {.journal_mode = "WAL"}).value();
  }
  void TearDown() override {
    (void)outside->Close();
    DispatcherTest::TearDown();
  }
  int64_t count(const std::string& sql) { return outside->QueryRow(ctx, sql).value().GetInt64(0).value(); }
  int64_t effectRows() { return count("SELECT count(*) FROM effects"); }
  int64_t processedRows() {
    return count("SELECT count(*) FROM shared_outbox WHERE name = 'test.effect' AND processed_at IS NOT NULL");
  }

  std::shared_ptr<EffectHandler> effects;
  std::shared_ptr<base::sqlite::Database> outside;
};

TEST_F(BatchTest, ARowsEffectsAndItsProcessedMarkAreSeenTogetherOrNotAtAll) {
  auto ids = storeEvents(5, "test.effect");
  std::vector<std::pair<int64_t, int64_t>> seen;  // effects and marks seen from outside, inside each handler
  effects->after = [&](const std::string&) { seen.emplace_back(effectRows(), processedRows()); };
  std::vector<std::pair<int64_t, int64_t>> observed;  // the same, seen by the observers of each event
  m->RegisterCallback([&](const base::Context&, const DomainEventI&) {
    observed.emplace_back(effectRows(), processedRows());
  });
  ASSERT_EQ(drain(*dispatcher(std::make_shared<SteppedStrategy>())), 5u);
  for (const auto& [e, p] : seen) EXPECT_EQ(e, p);
  // Observers hear of an event only once its effects can be read.
  ASSERT_EQ(observed.size(), 5u);
  for (const auto& o : observed) EXPECT_EQ(o, (std::pair<int64_t, int64_t>{5, 5}));
  EXPECT_EQ(effectRows(), 5);
  EXPECT_EQ(processedRows(), 5);
}

TEST_F(BatchTest, AFailingRowUndoesItsOwnEffectsAndTheRestOfTheBatchCommits) {
  auto ids = storeEvents(3, "test.effect");
  effects->failing = {ids[1]};
  std::vector<std::string> observed;
  m->RegisterCallback([&](const base::Context&, const DomainEventI& e) {
    observed.push_back(dynamic_cast<const EventIDProvider&>(e).GetEventID());
  });
  ASSERT_EQ(drain(*dispatcher(std::make_shared<SteppedStrategy>())), 3u);
  auto rows = outside->Query(ctx, "SELECT id FROM effects ORDER BY id");
  ASSERT_TRUE(rows);
  std::set<std::string> stored;
  for (const auto& r : *rows) stored.insert(r.GetText(0).value());
  EXPECT_EQ(stored, (std::set<std::string>{ids[0], ids[2]}));
  EXPECT_EQ(observed, (std::vector<std::string>{ids[0], ids[2]}));
  auto failed = row(ids[1]);
  EXPECT_EQ(failed.GetInt64(0).value(), 1);
  EXPECT_EQ(failed.GetText(1).value(), "refused " + ids[1]);
  EXPECT_EQ(failed.GetNullInt64(2).value(), std::nullopt);
  EXPECT_NE(failed.GetNullText(4).value(), std::nullopt);  // waits out its lease

  // Its retry applies it once.
  effects->failing.clear();
  clock->Advance(std::chrono::milliseconds(30001));
  ASSERT_EQ(drain(*dispatcher(std::make_shared<SteppedStrategy>())), 1u);
  EXPECT_EQ(effectRows(), 3);
  EXPECT_NE(row(ids[1]).GetNullInt64(2).value(), std::nullopt);
}

// A full batch costs the write lock twice, its claim and its settling, however many rows it holds: request writers
// queueing for the same lock cannot starve the lane.
TEST_F(BatchTest, AFullBatchCommitsTwice) {
  storeEvents(50, "test.effect");
  const uint64_t before = store->DB()->DeferredCommits();
  ASSERT_EQ(drain(*dispatcher(std::make_shared<SteppedStrategy>())), 50u);
  EXPECT_EQ(store->DB()->DeferredCommits() - before, 2u);
  EXPECT_EQ(processedRows(), 50);
  EXPECT_EQ(effectRows(), 50);
}

// While a backlog drains, each full batch claims the next one in its own transaction: after the first claim a batch
// costs one write lock, and the rows claimed ahead are handled next, in creation order.
TEST_F(BatchTest, ABacklogCostsOneWriteLockPerBatchAfterTheFirstClaim) {
  const auto ids = storeEvents(150, "test.effect");
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  const uint64_t before = store->DB()->DeferredCommits();
  for (int batch = 0; batch < 3; ++batch) ASSERT_EQ(drain(*d), 50u) << batch;
  EXPECT_EQ(store->DB()->DeferredCommits() - before, 4u);  // the first claim, and one per batch
  EXPECT_EQ(processedRows(), 150);
  auto handled = outside->Query(ctx, "SELECT id FROM effects ORDER BY rowid");
  ASSERT_TRUE(handled);
  std::vector<std::string> order;
  for (const auto& r : *handled) order.push_back(r.GetText(0).value());
  EXPECT_EQ(order, ids);
  EXPECT_EQ(drain(*d), 0u);
}

TEST_F(BatchTest, RowsWhoseHandlersKeepTheirOwnCommitRunOutsideTheBatchInClaimOrder) {
  // Writes through a second handle of the file, as the client's store is reached: inside the batch's transaction
  // it could only wait for the write lock that transaction holds.
  class SecondHandle final : public mediator::DomainEventHandler {
   public:
    explicit SecondHandle(std::shared_ptr<base::sqlite::Database> db) : db_(std::move(db)) {}
    std::string EventName() const override { return "test.own"; }
    mediator::HandlerCommit Commit() const override { return mediator::HandlerCommit::kOwn; }
    base::Status Handle(const base::Context& ctx, const DomainEventI& event) override {
      auto r = db_->Exec(ctx, "INSERT INTO effects (id) VALUES (?)",
                         dynamic_cast<const EventIDProvider&>(event).GetEventID());
      if (!r) return base::Fail(r.error());
      return base::Ok();
    }

   private:
    std::shared_ptr<base::sqlite::Database> db_;
  };
  auto second = base::sqlite::Database::Open(
                    store->Path(), {.journal_mode = "WAL", .busy_timeout = std::chrono::milliseconds(200),
                                    .begin_mode = base::sqlite::BeginMode::kImmediate})
                    .value();
  m->Register(std::make_shared<SecondHandle>(second));
  std::vector<std::string> ids;
  for (const char* name : {"test.effect", "test.own", "test.effect", "test.effect", "test.own"}) {
    ids.push_back(storeEvents(1, name).front());
  }
  std::vector<std::string> order;
  m->RegisterCallback([&](const base::Context&, const DomainEventI& e) {
    order.push_back(dynamic_cast<const EventIDProvider&>(e).GetEventID());
  });
  ASSERT_EQ(drain(*dispatcher(std::make_shared<SteppedStrategy>())), 5u);
  EXPECT_EQ(order, ids);
  EXPECT_EQ(effectRows(), 5);
  EXPECT_EQ(count("SELECT count(*) FROM shared_outbox WHERE processed_at IS NOT NULL"), 5);
  EXPECT_TRUE(logs->WithMessage("sqlite outbox dispatcher: dispatch failed, will retry after lease").empty());
  (void)second->Close();
}

// An orderly stop cancels what its handlers are doing: that is no failure of the rows, which stay claimed for the
// next start, and it is said once, below error level.
TEST_F(DispatcherTest, RowsClaimedAheadAreLeftToALaterClaimWhenTheLoopEnds) {
  storeEvents(100);
  auto d = dispatcher(std::make_shared<SteppedStrategy>());
  ASSERT_EQ(drain(*d), 50u);  // and claims the next 50
  auto [ended, cancel] = ctx.WithCancel();
  cancel();
  ASSERT_EQ(d->drain(ended).value(), 0u);
  EXPECT_EQ(handler->seen().size(), 50u);  // none handed on with the ended context
  EXPECT_EQ(store->DB()
                ->QueryRow(ctx, "SELECT count(*) FROM shared_outbox WHERE processed_at IS NULL AND claimed_by IS NOT "
                                "NULL AND attempts = 0")
                ->GetInt64(0)
                .value(),
            50);
  auto stopped = logs->WithMessage("sqlite outbox dispatcher: stopped with rows in hand, left to a later claim");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, base::log::Level::kInfo);
  EXPECT_EQ(std::get<int64_t>(stopped[0].attrs[1].value), 50);
}

TEST_F(DispatcherTest, AStopWithABacklogLogsOneLineBelowErrorLevel) {
  struct Case {
    const char* name;
    mediator::HandlerCommit commit;
    bool handlerFails;  // with the cancelled context's error, as a handler whose statement was cut short
  };
  const Case cases[] = {
      {"with the row, failing", mediator::HandlerCommit::kWithRow, true},
      {"with the row, succeeding", mediator::HandlerCommit::kWithRow, false},
      {"own commit, failing", mediator::HandlerCommit::kOwn, true},
      {"own commit, succeeding", mediator::HandlerCommit::kOwn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs->Clear();
    auto named = std::make_shared<ScriptedHandler>(std::string("test.stop.") + c.name);
    named->commit = c.commit;
    std::atomic<bool> entered{false};
    named->block = [&](const base::Context& cx) {
      entered = true;
      (void)cx.WaitFor(std::chrono::seconds(5));
    };
    named->failures = c.handlerFails ? -1 : 0;
    m->Register(named);
    auto ids = storeEvents(60, named->EventName());
    auto d = dispatcher(std::make_shared<SteppedStrategy>());
    d->Start(ctx);
    ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));
    d->Stop();
    for (const auto& r : logs->Records()) EXPECT_LT(r.level, base::log::Level::kError) << r.message;
    auto stopped = logs->WithMessage("sqlite outbox dispatcher: stopped with rows in hand, left to a later claim");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, base::log::Level::kInfo);
    EXPECT_EQ(std::get<int64_t>(stopped[0].attrs[1].value), 50);  // the batch in hand
    for (const auto& id : ids) {
      auto r = row(id);
      EXPECT_EQ(r.GetInt64(0).value(), 0);  // no attempt counted
      EXPECT_EQ(r.GetNullInt64(2).value(), std::nullopt);
    }
    ASSERT_TRUE(store->DB()->Exec(ctx, "UPDATE shared_outbox SET processed_at = 1 WHERE name = ?", named->EventName()));
  }
}

}  // namespace
}  // namespace tolm::gateway::core::outbox

namespace tolm::gateway::core::outbox {
namespace {

// A with-row handler that stores an event of its own, as the sync handlers derive theirs: inside the batch, whose
// commit is what makes it visible.
class DerivingHandler final : public mediator::DomainEventHandler {
 public:
  explicit DerivingHandler(std::shared_ptr<repositories::SqliteDomainEventRepository> repo) : repo_(std::move(repo)) {}
  std::string EventName() const override { return "test.parent"; }
  mediator::HandlerCommit Commit() const override { return mediator::HandlerCommit::kWithRow; }
  base::Status Handle(const base::Context& ctx, const DomainEventI&) override {
    return repo_->Save(ctx, std::make_shared<DomainEvent<RawJson>>(
                                NewDomainEvent("test.happened", kEntity, "owner-1", RawJson{"{}"})));
  }

 private:
  std::shared_ptr<repositories::SqliteDomainEventRepository> repo_;
};

TEST_F(DispatcherTest, EventsStoredByABatchsHandlersWakeTheLaneOnceItCommits) {
  // A pause so long that only a nudge can bring the derived event to its handler within the test.
  auto wake = mediator::NewSqliteWalPollingStrategy(std::chrono::hours(1), std::chrono::hours(1));
  auto uow = unitofwork::NewSqliteUnitOfWork(store->DB(), wake);
  m->Register(std::make_shared<DerivingHandler>(repo));
  auto d = dispatcher(wake);
  d->Start(ctx);
  ASSERT_TRUE(uow->Execute(ctx, [&](const base::Context& tx) -> base::Status {
    return repo->Save(tx, std::make_shared<DomainEvent<RawJson>>(
                              NewDomainEvent("test.parent", kEntity, "owner-1", RawJson{"{}"})));
  }));
  EXPECT_TRUE(testkit::Eventually([&] { return handler->seen().size() == 1; }));
  d->Stop();
}

// When a row's savepoint cannot be made, or made and not released, the batch ends cleanly before the row: what
// came before commits with its notices, and the row is handled once on its own after the write lock is free (not
// on another connection while the batch still holds it, where its writes would wait out the busy time-out and fail;
// nor committed without its observers hearing of it).
TEST_F(BatchTest, ARowWhoseSavepointFailsEndsTheBatchAndIsHandledOnceOnItsOwn) {
  for (const char* step : {"savepoint", "release"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(store->DB()->Exec(ctx, "DELETE FROM effects"));
    auto ids = storeEvents(5, "test.effect");
    std::vector<std::string> observed;
    m->RegisterCallback([&](const base::Context&, const DomainEventI& e) {
      observed.push_back(dynamic_cast<const EventIDProvider&>(e).GetEventID());
    });
    std::set<std::string> refused;
    DispatchProbe probe{.handled = {}, .alone = {}, .savepointFault = [&](std::string_view s, const outboxRow& row) {
      return s == step && row.id == ids[2] && refused.insert(row.id).second;
    }};
    // A short busy time-out would still fail a write made beside the batch; none is made.
    auto d = NewSqliteOutboxDispatcher(store->DB(), m, "gateway", std::make_shared<SteppedStrategy>(),
                                       {.clock = clock, .log = base::log::Logger(logs), .probe = probe});
    ASSERT_EQ(drain(*d), 5u);
    EXPECT_EQ(refused.size(), 1u);
    auto rows = outside->Query(ctx, "SELECT id FROM effects");
    ASSERT_TRUE(rows);
    std::multiset<std::string> stored;
    for (const auto& r : *rows) stored.insert(r.GetText(0).value());
    EXPECT_EQ(stored, std::multiset<std::string>(ids.begin(), ids.end()));
    for (const auto& id : ids) {
      auto r = row(id);
      EXPECT_EQ(r.GetInt64(0).value(), 0) << id;                    // never counted as a failure
      EXPECT_NE(r.GetNullInt64(2).value(), std::nullopt) << id;     // processed
      EXPECT_EQ(r.GetNullText(4).value(), std::nullopt) << id;      // no claim left
    }
    EXPECT_EQ(observed, ids);  // each heard of once, in claim order
    EXPECT_EQ(logs->WithMessage(std::string("sqlite outbox dispatcher: savepoint") +
                                (std::string(step) == "release" ? " release" : "") +
                                " failed, batch ended before the row")
                  .size(),
              1u);
    m = mediator::NewChannelMediator(base::log::Logger(logs));  // drops the callback
    m->Register(handler);
    m->Register(effects);
  }
}

// A writer outside the gateway (the daemon) holds SQLite's write lock past the busy time-out just after a claim has
// committed: the rows that could not be settled go back at once, and the next claim takes them before younger rows,
// without waiting out their leases.
TEST_F(BatchTest, RowsThatCouldNotBeSettledGoOutAgainFirstAndAtOnce) {
  auto holder = base::sqlite::Database::Open(store->Path(), {.journal_mode = "WAL",
                                                             .begin_mode = base::sqlite::BeginMode::kImmediate})
                    .value();
  std::shared_ptr<base::sqlite::Tx> held;
  auto takeTheLock = [&] {
    if (held) return;
    held = holder->Begin(ctx).value();
  };
  // An own-commit handler that lets the outside writer in before its row is marked.
  class LetsTheWriterIn final : public mediator::DomainEventHandler {
   public:
    explicit LetsTheWriterIn(std::function<void()> in) : in_(std::move(in)) {}
    std::string EventName() const override { return "test.own"; }
    mediator::HandlerCommit Commit() const override { return mediator::HandlerCommit::kOwn; }
    base::Status Handle(const base::Context&, const DomainEventI&) override {
      in_();
      return base::Ok();
    }

   private:
    std::function<void()> in_;
  };
  m->Register(std::make_shared<LetsTheWriterIn>(takeTheLock));
  std::vector<std::string> order;
  m->RegisterCallback([&](const base::Context&, const DomainEventI& e) {
    order.push_back(dynamic_cast<const EventIDProvider&>(e).GetEventID());
  });
  struct Case {
    const char* name;
    const char* first;  // the name of the oldest row
    bool lockBeforeTheBatch;  // taken between the claim's commit and the batch's begin
  };
  const Case cases[] = {
      {"the batch cannot begin", "test.quick", true},
      {"a row handled on its own cannot be marked", "test.own", false},
  };
  // The gateway's handle with a short busy time-out, so that the outside writer outlasts it at once; the handlers
  // of the batch write through it, as the gateway's handlers write through the dispatcher's handle.
  auto quick = base::sqlite::Database::Open(store->Path(), sqlite::ConnectionSettings(std::chrono::milliseconds(100)))
                   .value();
  m->Register(std::make_shared<EffectHandler>("test.quick", quick));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    logs->Clear();
    held.reset();
    std::vector<std::string> ids{storeEvents(1, c.first).front()};
    for (const auto& id : storeEvents(2, "test.quick")) ids.push_back(id);
    auto d = NewSqliteOutboxDispatcher(
        quick, m, "gateway", std::make_shared<SteppedStrategy>(),
        {.clock = clock,
         .log = base::log::Logger(logs),
         .probe = {.handled = {},
                   .alone =
                       [&](std::string_view) {
                         if (c.lockBeforeTheBatch) takeTheLock();
                         return false;
                       },
                   .savepointFault = {}}});
    ASSERT_EQ(d->drain(ctx).value(), 3u);
    EXPECT_TRUE(held);
    const size_t handledWhileLocked = order.size();

    // The writer lets go; a younger row comes meanwhile. No lease has run out.
    ASSERT_TRUE(held->Rollback());
    const std::string younger = storeEvents(1, "test.quick").front();
    clock->Advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(d->drain(ctx));
    std::vector<std::string> expected(ids);
    expected.push_back(younger);
    EXPECT_EQ(std::vector<std::string>(order.begin() + static_cast<ptrdiff_t>(handledWhileLocked), order.end()),
              expected);
    for (const auto& id : expected) EXPECT_NE(row(id).GetNullInt64(2).value(), std::nullopt) << id;  // processed
    for (const auto& id : ids) EXPECT_EQ(row(id).GetInt64(0).value(), 0) << id;  // no attempt counted
  }
  (void)quick->Close();
  (void)holder->Close();
}

}  // namespace
}  // namespace tolm::gateway::core::outbox
