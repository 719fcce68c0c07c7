/*
 * Checks the mediator against a real SQLite store in a temporary directory, from both ends of the
 * shared_outbox table. The publishing tests call Publish, then compare the stored row with what
 * the callbacks and the wake-up were told. The consuming tests insert rows by hand, register a
 * handler and call drainOnce themselves, so no background loop decides the outcome. The mediator
 * and the inserted rows share one test clock, and a lease runs out when a test advances it.
 */
#include "gateway/core/services/mediator/sql_external_mediator.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json/raw.h"
#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "gateway/core/db/sqlite/store.h"

namespace tolm::gateway::core::mediator {
namespace {

using base::json::RawJson;
using base::sqlite::testing::TempDir;

// A fixed instant, so that created_at and the time text inside the stored envelope can be compared
// exactly.
const base::Time kStart = *base::Time::Date(2026, 12, 17, 12, 0, 0, 0);

// Stands in for the wake-up: it keeps the source of each nudge in order, so a test can compare the
// whole list, duplicates included.
class CountingStrategy final : public NotifyStrategy {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Notify(const base::Context&, std::string_view source) override {
    std::lock_guard lock(mu);
    nudges.push_back(std::string(source));
    return base::Ok();
  }
  base::Status Wait(const base::Context& ctx, std::string_view) override {
    waits++;
    (void)ctx.WaitFor(std::chrono::milliseconds(5));
    // A finished context has to come back as an error: a loop such as consumeLoop ends when Wait
    // fails, and success here would keep it turning.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> nudges;
  std::atomic<int> waits{0};
};

// An integration event that offers only what the interface declares, with a JSON form chosen by the test.
class BareEvent final : public IntegrationEventI, public EventMarshaler {
 public:
  explicit BareEvent(std::optional<std::string> json) : json_(std::move(json)) {}
  std::string GetEventName() const override { return "integration.bare"; }
  std::string GetOwnerID() const override { return ""; }
  base::Result<std::string> MarshalJSON() const override {
    // Built with nullopt, the event refuses to encode, which gives a test the failing path of
    // Publish.
    if (!json_) return base::Fail(base::Error::New("cannot encode"));
    return *json_;
  }

 private:
  std::optional<std::string> json_;
};

// Records each delivery as id, owner, name and payload, in that order. The reference casts throw
// when the event lacks one of the two provider interfaces, so a delivery that gets through also
// proves that both are there.
class Consumer final : public IntegrationEventHandler {
 public:
  explicit Consumer(std::string name) : name_(std::move(name)) {}
  std::string EventName() const override { return name_; }
  base::Status Handle(const base::Context&, const IntegrationEventI& event) override {
    const auto& id = dynamic_cast<const EventIDProvider&>(event);
    const auto& payload = dynamic_cast<const PayloadProvider&>(event);
    // Recorded before the failure below, so refused deliveries count too and the nth error reads
    // "consumer failed n". The retry test matches that number against the attempts column.
    seen.push_back({id.GetEventID(), event.GetOwnerID(), event.GetEventName(), payload.GetPayload()});
    if (alwaysFail) return base::Fail(base::Error::New("consumer failed " + std::to_string(seen.size())));
    return base::Ok();
  }
  std::vector<std::array<std::string, 4>> seen;
  bool alwaysFail = false;

 private:
  std::string name_;
};

class ExternalMediatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Migration output goes to a sink of its own. In `logs` it would break the checks that expect
    // no records there.
    sqlite::MigrationOptions quiet;
    quiet.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    store = sqlite::NewSqliteStore(dir.File("data"), quiet).value();
  }
  void TearDown() override { (void)store->Close(); }

  // Both kinds get the same lane, wake-up, clock and log, so a difference in behaviour can come
  // only from the choice of ingress.
  std::shared_ptr<SqlExternalMediator> make(bool egressOnly) {
    ExternalMediatorOptions o{.clock = clock, .log = base::log::Logger(logs)};
    return egressOnly ? NewSqlExternalMediatorWithoutIngress(store->DB(), "integration", wake, o)
                      : NewSqlExternalMediator(store->DB(), "integration", wake, o);
  }
  // `where` is pasted into the statement as SQL, so "1" counts the whole table.
  int64_t count(const std::string& where) {
    return store->DB()->QueryRow(ctx, "SELECT count(*) FROM shared_outbox WHERE " + where)->GetInt64(0).value();
  }
  // Writes a row without Publish, so no callback runs and no nudge is given. `extra` is a list of
  // SQL assignments applied afterwards, to put the row into a state such as processed or leased.
  void insertRow(const std::string& id, const std::string& name, const std::string& payload,
                 const std::string& extra = "") {
    ASSERT_TRUE(store->DB()->Exec(ctx,
                                  "INSERT INTO shared_outbox (id, name, owner_id, payload, source, created_at) "
                                  "VALUES (?, ?, 'row-owner', ?, 'integration', ?)",
                                  id, name, payload, base::Millis(clock->Now())));
    if (!extra.empty()) {
      ASSERT_TRUE(store->DB()->Exec(ctx, "UPDATE shared_outbox SET " + extra + " WHERE id = ?", id));
    }
    // Gives the next row a later created_at. With equal times the oldest-first order of a claim
    // would not be settled, and the checks on the first and last row could not hold.
    clock->Advance(std::chrono::milliseconds(1));
  }

  // Declared before the store, hence destroyed after it: the directory outlives the database
  // files' user.
  TempDir dir;
  base::Context ctx;
  std::shared_ptr<base::TestClock> clock = std::make_shared<base::TestClock>(kStart);
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  std::shared_ptr<CountingStrategy> wake = std::make_shared<CountingStrategy>();
  std::shared_ptr<sqlite::SqliteStore> store;
};

TEST_F(ExternalMediatorTest, PublishStoresOneRowPerEventWithoutEntityAndTellsObservers) {
  auto m = make(true);
  std::vector<std::string> observed;
  m->RegisterCallback([&](const base::Context&, const IntegrationEventI& e) { observed.push_back(e.GetEventName()); });
  auto ev = detail::NewIntegrationEventAt(kStart, "integration.channel.connected", "", RawJson{R"({"a":1})"});
  ASSERT_TRUE(m->Publish(ctx, ev));
  ASSERT_TRUE(m->Publish(ctx, ev));  // the same value again: no second row, the observers see it again
  EXPECT_EQ(observed.size(), 2u);
  // The duplicate nudges the lane as well: two nudges for one stored row.
  EXPECT_EQ(wake->nudges, (std::vector<std::string>{"integration", "integration"}));
  auto row = store->DB()
                 ->QueryRow(ctx,
                            "SELECT id, name, entity_id, owner_id, payload, source, created_at, attempts, processed_at "
                            "FROM shared_outbox")
                 .value();
  EXPECT_EQ(count("1"), 1);
  EXPECT_EQ(row.GetText(0).value(), ev.ID.String());
  EXPECT_EQ(row.GetText(1).value(), "integration.channel.connected");
  EXPECT_EQ(row.GetNullText(2).value(), std::nullopt);
  EXPECT_EQ(row.GetNullText(3).value(), std::nullopt);  // empty owner
  // Compared as text, so key order and spacing matter. The empty owner stays "" in the envelope
  // although its column is NULL.
  EXPECT_EQ(row.GetText(4).value(), "{\"id\":\"" + ev.ID.String() +
                                        R"(","ownerId":"","time":"2026-12-17T12:00:00Z",)"
                                        R"("name":"integration.channel.connected","payload":{"a":1}})");
  EXPECT_EQ(row.GetText(5).value(), "integration");
  EXPECT_EQ(row.GetInt64(6).value(), base::Millis(kStart));
  EXPECT_EQ(row.GetInt64(7).value(), 0);
  EXPECT_EQ(row.GetNullInt64(8).value(), std::nullopt);
}

// Inside the caller's transaction (an outbox row's handlers): the event is stored with the caller's work, and the
// observers and the lane hear of it only once that work has committed; of a rolled back one, never.
TEST_F(ExternalMediatorTest, PublishInsideATransactionIsStoredAndToldWithItsCommit) {
  auto m = make(true);
  std::vector<std::string> observed;
  m->RegisterCallback([&](const base::Context&, const IntegrationEventI& e) {
    // Encoding inside the callback shows that an event told after the commit still carries its
    // identifier and full content.
    const auto& json = dynamic_cast<const EventMarshaler&>(e).MarshalJSON();
    observed.push_back(dynamic_cast<const EventIDProvider&>(e).GetEventID() + " " + json.value());
  });
  struct Case {
    const char* name;
    bool commits;
  };
  // The rolled back case runs first and the mediator is shared, so a notice wrongly kept from it
  // would appear as an extra entry in the committed case.
  for (const Case& c : {Case{"rolled back", false}, Case{"committed", true}}) {
    SCOPED_TRACE(c.name);
    observed.clear();
    wake->nudges.clear();
    auto ev = detail::NewIntegrationEventAt(kStart, std::string("integration.") + c.name, "o", RawJson{"{}"});
    base::Status done = base::sqlite::RunInTx(*store->DB(), ctx, [&](const base::Context& tx) -> base::Status {
      // The context handed to the callback carries the transaction. Publishing with the outer ctx
      // would not join it.
      if (base::Status s = m->Publish(tx, ev); !s) return s;
      EXPECT_TRUE(observed.empty());
      EXPECT_TRUE(wake->nudges.empty());
      // Fails after Publish has succeeded, so the row was already written when the rollback takes
      // it away.
      if (!c.commits) return base::Fail(base::Error::New("later work failed"));
      return base::Ok();
    });
    EXPECT_EQ(done.has_value(), c.commits);
    EXPECT_EQ(count("name = 'integration." + std::string(c.name) + "'"), c.commits ? 1 : 0);
    if (!c.commits) {
      EXPECT_TRUE(observed.empty());
      EXPECT_TRUE(wake->nudges.empty());
      continue;
    }
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0], ev.ID.String() + " " + ev.MarshalJSON().value());
    EXPECT_EQ(wake->nudges, (std::vector<std::string>{"integration"}));
  }
}

TEST_F(ExternalMediatorTest, EventsWithoutIdentifierGetAFreshOneAndUnencodableOnesAreRefused) {
  auto m = make(true);
  int observed = 0;
  m->RegisterCallback([&](const base::Context&, const IntegrationEventI&) { observed++; });
  ASSERT_TRUE(m->Publish(ctx, BareEvent(R"({"x":1})")));
  ASSERT_TRUE(m->Publish(ctx, BareEvent(R"({"x":1})")));
  // Equal content does not make these duplicates: each publish got its own 36-character
  // identifier, so both rows stay.
  EXPECT_EQ(count("length(id) = 36"), 2);

  auto s = m->Publish(ctx, BareEvent(std::nullopt));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "sql external mediator: marshal event integration.bare: cannot encode");
  // With the table gone, encoding still succeeds and the insert fails, which reaches the second
  // error path alone.
  ASSERT_TRUE(store->DB()->Exec(ctx, "ALTER TABLE shared_outbox RENAME TO away"));
  s = m->Publish(ctx, BareEvent(R"({})"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("sql external mediator: insert outbox row for integration.bare: "));
  // Still the two from the successful publishes: neither refused event reached the callback or the
  // lane.
  EXPECT_EQ(observed, 2);
  EXPECT_EQ(wake->nudges.size(), 2u);
}

TEST_F(ExternalMediatorTest, EgressOnlyRefusesHandlersAndNeverTouchesItsLane) {
  auto m = make(true);
  auto s = m->Register(std::make_shared<Consumer>("integration.channel.connected"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "sql external mediator: refusing to register ingress handler for \"integration.channel.connected\": this "
            "mediator is egress-only on lane \"integration\"; give the consumer its own lane instead of sharing this "
            "one");
  EXPECT_TRUE(logs->Records().empty());
  // Carries the very name whose handler was refused, so a mediator that did consume would have a
  // due row to take.
  insertRow("r1", "integration.channel.connected", "{}");
  ASSERT_TRUE(m->Start(ctx));
  // Repeating Start, and Stop below, succeeds without effect, which is why each message is
  // expected once.
  ASSERT_TRUE(m->Start(ctx));
  EXPECT_EQ(m->drainOnce(ctx).value(), 0u);
  ASSERT_TRUE(m->Stop(ctx));
  ASSERT_TRUE(m->Stop(ctx));
  // Names the columns that claiming or processing would change, so a match means the row was left
  // as inserted.
  EXPECT_EQ(count("claimed_by IS NULL AND lease_until IS NULL AND processed_at IS NULL AND attempts = 0"), 1);
  EXPECT_EQ(logs->WithMessage("sql external mediator: started").size(), 1u);
  EXPECT_EQ(logs->WithMessage("sql external mediator: stopped").size(), 1u);
  auto never = make(true);
  EXPECT_TRUE(never->Stop(ctx));  // before Start: nothing
}

TEST_F(ExternalMediatorTest, ConsumingTakesDueRowsOfHandledNamesInBatches) {
  auto m = make(false);
  auto consumer = std::make_shared<Consumer>("integration.x");
  ASSERT_TRUE(m->Register(consumer));
  EXPECT_EQ(logs->WithMessage("sql external mediator: registered handler").size(), 1u);
  // Ids run from x1000 to x1119 in order of creation, so the first and last deliveries show the
  // order across batches.
  for (int i = 0; i < 120; ++i) insertRow("x" + std::to_string(1000 + i), "integration.x", "{}");
  // Three rows a drain has to leave alone: one without a handler, one already processed, and one
  // whose lease ends an hour after kStart, while the inserts advance the clock by only 123 ms.
  insertRow("other", "integration.unhandled", "{}");
  insertRow("done", "integration.x", "{}", "processed_at = 1");
  insertRow("leased", "integration.x", "{}", "lease_until = " + std::to_string(base::Millis(kStart) + 3600000));
  EXPECT_EQ(m->drainOnce(ctx).value(), 50u);
  EXPECT_EQ(m->drainOnce(ctx).value(), 50u);
  // 120 due rows make batches of 50, 50 and 20, then an empty one.
  EXPECT_EQ(m->drainOnce(ctx).value(), 20u);
  EXPECT_EQ(m->drainOnce(ctx).value(), 0u);
  ASSERT_EQ(consumer->seen.size(), 120u);
  EXPECT_EQ(consumer->seen.front()[0], "x1000");
  EXPECT_EQ(consumer->seen.back()[0], "x1119");
  // The unhandled and the leased row remain. The row inserted as processed is not counted.
  EXPECT_EQ(count("processed_at IS NULL"), 2);
}

TEST_F(ExternalMediatorTest, ConsumingRetriesAfterTheLeaseAndDeadLettersThroughProcessedAt) {
  auto m = make(false);
  auto consumer = std::make_shared<Consumer>("integration.x");
  consumer->alwaysFail = true;
  ASSERT_TRUE(m->Register(consumer));
  insertRow("r1", "integration.x", "plain text");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_EQ(m->drainOnce(ctx).value(), 1u) << attempt;
    EXPECT_EQ(count("attempts = " + std::to_string(attempt) + " AND last_error = 'consumer failed " +
                    std::to_string(attempt) + "'"),
              1);
    // The clock has not moved since the failure, so the row is still under its lease and is not
    // taken again.
    EXPECT_EQ(m->drainOnce(ctx).value(), 0u);
    // Lets the lease run out for the next round. After the fifth failure it also shows that the
    // final empty drain is due to processed_at and not to a lease.
    clock->Advance(std::chrono::milliseconds(30001));
  }
  EXPECT_EQ(count("processed_at IS NOT NULL AND claimed_by IS NULL AND dead_at IS NULL"), 1);
  EXPECT_EQ(m->drainOnce(ctx).value(), 0u);
  // Failures one to four are logged as retries. The fifth is logged as the dead-lettering instead.
  EXPECT_EQ(logs->WithMessage("sql external mediator: dispatch failed, will retry after lease").size(), 4u);
  auto dead = logs->WithMessage("sql external mediator: dead-lettering event");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].level, base::log::Level::kWarn);
  // A payload that is no JSON reaches the handler with the row's own values.
  EXPECT_EQ(consumer->seen[0], (std::array<std::string, 4>{"r1", "row-owner", "integration.x", "plain text"}));
}

TEST_F(ExternalMediatorTest, ConsumedEnvelopesGiveTheirOwnValues) {
  auto m = make(false);
  auto consumer = std::make_shared<Consumer>("integration.x");
  ASSERT_TRUE(m->Register(consumer));
  // The envelope's id and owner win over "r1" and "row-owner", its empty name falls back to the
  // row's, and the handler gets the inner payload without the envelope.
  insertRow("r1", "integration.x", R"({"id":"env-id","ownerId":"env-owner","name":"","payload":{"k":[1]}})");
  ASSERT_EQ(m->drainOnce(ctx).value(), 1u);
  EXPECT_EQ(consumer->seen[0], (std::array<std::string, 4>{"env-id", "env-owner", "integration.x", R"({"k":[1]})"}));
}

}  // namespace
}  // namespace tolm::gateway::core::mediator
