/*
 * Runs the repository against a real SQLite store in a temporary directory, with a clock that
 * moves when a test advances it. Tests save events and then read both tables back with plain SQL,
 * checking contents, repeated saves, the fallbacks for sparse events, and that a failure leaves
 * nothing behind. A derived fixture adds a trigger that rejects one outbox row, to make a call
 * fail halfway both inside and outside a unit of work. The last test reads the rows through the
 * generated queries.
 */
#include "gateway/core/repositories/sqlite_domain_event_repository.h"

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"

namespace tolm::gateway::core::repositories {
namespace {

using base::json::RawJson;
using base::sqlite::testing::TempDir;

const base::Uuid kEntity = base::Uuid::Parse("7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11").value();
const base::Time kBatch = base::Time::Date(2026, 12, 17, 12, 0, 0, 0).value();

std::shared_ptr<const DomainEventI> Event(std::string name, std::string owner, base::Time at, std::string payload,
                                          base::Uuid entity = kEntity) {
  return std::make_shared<DomainEvent<RawJson>>(
      detail::NewDomainEventAt(at, std::move(name), entity, std::move(owner), RawJson{std::move(payload)}));
}

// An event that offers neither its identifier nor its payload alone, with a JSON form chosen by the test (or
// none at all).
class BareEvent final : public DomainEventI, public EventMarshaler {
 public:
  // Without a JSON text, MarshalJSON fails, which is how a test gets an event that cannot be
  // encoded.
  BareEvent(std::string name, std::optional<std::string> json) : name_(std::move(name)), json_(std::move(json)) {}
  base::Uuid GetEntityID() const override { return kEntity; }
  std::string GetEventName() const override { return name_; }
  std::string GetOwnerID() const override { return "owner-1"; }
  base::Result<std::string> MarshalJSON() const override {
    if (!json_) return base::Fail(base::Error::New("cannot encode"));
    return *json_;
  }

 private:
  std::string name_;
  std::optional<std::string> json_;
};

// Gives each test a fresh store and a repository whose clock starts at kBatch, so times and
// fallback ids can be compared exactly.
class DomainEventRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::MigrationOptions quiet;
    // Sends the log lines of the store's migrations to a capture sink, away from the test output.
    quiet.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
    store_ = sqlite::NewSqliteStore(dir_.File("data"), quiet).value();
    repo_ = std::make_shared<SqliteDomainEventRepository>(store_, "gateway", clock_);
  }
  base::sqlite::Rows Rows(std::string_view sql) { return store_->DB()->Query({}, sql).value(); }
  int64_t Count(std::string_view table) {
    return store_->DB()->QueryRow({}, "SELECT count(*) FROM " + std::string(table)).value().GetInt64(0).value();
  }

  // Declared first and so destroyed last, after the store whose files lie in this directory.
  TempDir dir_;
  std::shared_ptr<base::TestClock> clock_ = std::make_shared<base::TestClock>(kBatch);
  std::shared_ptr<sqlite::SqliteStore> store_;
  std::shared_ptr<SqliteDomainEventRepository> repo_;
};

TEST_F(DomainEventRepositoryTest, EachEventBecomesAnEventRowAndAnOutboxRow) {
  // Half past a second at an offset of -03:00: the row must hold the UTC instant in milliseconds,
  // while the envelope keeps the offset as written.
  const base::Time t1 = base::Time::Date(2026, 12, 17, 10, 0, 0, 500'000'000, -3 * 3600).value();
  const base::Time t2 = base::Time::Date(2026, 12, 17, 10, 0, 1, 999'999).value();
  auto e1 = Event("channel.message_sent", "owner-1", t1, R"({ "text" : "olá <b>" })");
  // An empty owner and a nil entity id. The owner becomes NULL in both tables, but the entity is
  // stored as the all-zero UUID text.
  auto e2 = Event("channel.connected", "", t2, "{}", base::Uuid());
  ASSERT_TRUE(repo_->SaveAll({}, {e1, e2}));

  const std::string id1 = dynamic_cast<const EventIDProvider&>(*e1).GetEventID();
  const std::string id2 = dynamic_cast<const EventIDProvider&>(*e2).GetEventID();
  // Descending by name puts channel.message_sent before channel.connected, so row 0 is e1 and row
  // 1 is e2.
  auto events = Rows("SELECT id, name, entity_id, owner_id, payload, source, occurred_at FROM shared_events "
                     "ORDER BY name DESC");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].GetText(0).value(), id1);
  EXPECT_EQ(events[0].GetText(1).value(), "channel.message_sent");
  EXPECT_EQ(events[0].GetText(2).value(), "7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11");
  EXPECT_EQ(events[0].GetText(3).value(), "owner-1");
  // Encoding drops the spaces around the key and value and escapes the angle brackets.
  EXPECT_EQ(events[0].GetText(4).value(), R"({"text":"olá \u003cb\u003e"})");  // the payload alone
  EXPECT_EQ(events[0].GetText(5).value(), "gateway");
  EXPECT_EQ(events[0].GetInt64(6).value(), 1'797'512'400'500);  // 13:00:00.5Z
  EXPECT_EQ(events[1].GetText(0).value(), id2);
  EXPECT_EQ(events[1].GetText(2).value(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(events[1].IsNull(3));
  // The 999,999 nanoseconds fall just short of one millisecond and are cut, not rounded up.
  EXPECT_EQ(events[1].GetInt64(6).value(), 1'797'501'601'000);  // cut to the millisecond

  auto outbox = Rows("SELECT id, name, entity_id, owner_id, payload, source, created_at, processed_at, attempts, "
                     "last_error, claimed_by, lease_until, dead_at FROM shared_outbox ORDER BY name DESC");
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].GetText(0).value(), id1);
  EXPECT_EQ(outbox[0].GetText(4).value(),
            "{\"id\":\"" + id1 +
                "\",\"entityId\":\"7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11\",\"ownerId\":\"owner-1\","
                "\"time\":\"2026-12-17T10:00:00.5-03:00\",\"name\":\"channel.message_sent\","
                "\"payload\":{\"text\":\"olá \\u003cb\\u003e\"}}");
  EXPECT_TRUE(outbox[1].IsNull(3));
  for (const auto& row : outbox) {
    EXPECT_EQ(row.GetText(5).value(), "gateway");
    EXPECT_EQ(row.GetInt64(6).value(), base::Millis(kBatch));  // one batch time for the whole call
    EXPECT_TRUE(row.IsNull(7));
    EXPECT_EQ(row.GetInt64(8).value(), 0);
    // Columns 9 to 12 are last_error, claimed_by, lease_until and dead_at: a new outbox row is
    // unclaimed and has no failure recorded.
    for (size_t c = 9; c <= 12; ++c) EXPECT_TRUE(row.IsNull(c)) << c;
  }
}

TEST_F(DomainEventRepositoryTest, SavingAgainChangesNothingAndEmptyListWritesNothing) {
  ASSERT_TRUE(repo_->SaveAll({}, {}));
  EXPECT_EQ(Count("shared_events"), 0);

  auto e = Event("channel.created", "owner-1", kBatch, "{}");
  ASSERT_TRUE(repo_->Save({}, e));
  // Marks the row with values the repository does not write, so that an overwrite by the second
  // save would be noticed.
  ASSERT_TRUE(store_->DB()->Exec({}, "UPDATE shared_outbox SET processed_at = 5, dead_at = 6"));
  // With the clock an hour on, a replaced row would also show a different created_at.
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(repo_->Save({}, e));
  EXPECT_EQ(Count("shared_events"), 1);
  auto row = Rows("SELECT processed_at, dead_at, created_at FROM shared_outbox");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].GetInt64(0).value(), 5);
  EXPECT_EQ(row[0].GetInt64(1).value(), 6);
  EXPECT_EQ(row[0].GetInt64(2).value(), base::Millis(kBatch));

  // An id already in the event log but missing from the outbox still gets its outbox row.
  ASSERT_TRUE(store_->DB()->Exec({}, "DELETE FROM shared_outbox"));
  // The event-log insert is skipped as a repeat while the outbox insert goes through, because a
  // repeat is judged for each table on its own.
  ASSERT_TRUE(repo_->Save({}, e));
  EXPECT_EQ(Count("shared_outbox"), 1);
}

TEST_F(DomainEventRepositoryTest, EventWithoutIdentifierGetsEntityAndNanosecondsAndBatchTimeWithoutTime) {
  auto bare = std::make_shared<BareEvent>("legacy.event", R"({"name":"legacy.event","n":1})");
  ASSERT_TRUE(repo_->Save({}, bare));
  // Seven nanoseconds are enough to change the generated id, though not the millisecond kept as
  // occurrence time.
  clock_->Advance(std::chrono::nanoseconds(7));
  ASSERT_TRUE(repo_->Save({}, bare));  // a new id: stored twice

  auto rows = Rows("SELECT id, payload, occurred_at FROM shared_events ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  const std::string prefix = "7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11-";
  // kBatch falls on a whole second, so there is no nanosecond part to add.
  const int64_t nanos = kBatch.Unix() * 1'000'000'000;
  EXPECT_EQ(rows[0].GetText(0).value(), prefix + std::to_string(nanos));
  EXPECT_EQ(rows[1].GetText(0).value(), prefix + std::to_string(nanos + 7));
  EXPECT_EQ(rows[0].GetText(1).value(), R"({"name":"legacy.event","n":1})");  // the whole event as payload
  EXPECT_EQ(rows[0].GetInt64(2).value(), base::Millis(kBatch));
  EXPECT_EQ(Count("shared_outbox"), 2);
}

TEST_F(DomainEventRepositoryTest, OccurrenceTimeFallsBackToTheBatchTimeForZeroOrUnreadableTimes) {
  // In turn: a zero time, a number, a null, and a document that is not an object. None of them
  // fails the save.
  for (const char* json : {R"({"time":"0001-01-01T00:00:00Z"})", R"({"time":12})", R"({"time":null})", "[]"}) {
    ASSERT_TRUE(repo_->Save({}, std::make_shared<BareEvent>("e", json)));
    // Gives the next event its own id. Under the same id its row would be skipped as a repeat, and
    // the single distinct time below would prove nothing about it.
    clock_->Advance(std::chrono::nanoseconds(1));
  }
  auto rows = Rows("SELECT DISTINCT occurred_at FROM shared_events");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetInt64(0).value(), base::Millis(kBatch));
}

TEST_F(DomainEventRepositoryTest, EventThatCannotBeEncodedFailsAndLeavesNoEventRow) {
  auto st = repo_->Save({}, std::make_shared<BareEvent>("opaque.event", std::nullopt));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sqlite domain event repo: marshal envelope opaque.event: cannot encode");
  // The event row is inserted before the encoding error is noticed, so a count of zero shows that
  // it was rolled back.
  EXPECT_EQ(Count("shared_events"), 0);
  EXPECT_EQ(Count("shared_outbox"), 0);
}

class FailingOutboxTest : public DomainEventRepositoryTest {
 protected:
  void SetUp() override {
    // Has to come first, since it creates the store and the table that the trigger is attached to.
    DomainEventRepositoryTest::SetUp();
    // In SQLite, RAISE(ABORT) undoes just the current statement and leaves the transaction open.
    // Rows written earlier in the call therefore disappear only if the transaction itself is
    // rolled back.
    ASSERT_TRUE(store_->DB()->Exec({}, "CREATE TRIGGER refuse BEFORE INSERT ON shared_outbox WHEN NEW.name = 'second' "
                                       "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END"));
  }
  std::vector<DomainEventPtr> Three() {
    // The rejected event sits in the middle: when it fails, "first" already has both its rows,
    // "second" has its event row, and "third" has not been reached.
    return {Event("first", "o", kBatch, "1"), Event("second", "o", kBatch, "2"), Event("third", "o", kBatch, "3")};
  }
  std::vector<std::string> Names(std::string_view table) {
    std::vector<std::string> out;
    for (const auto& row : Rows("SELECT name FROM " + std::string(table) + " ORDER BY name")) {
      out.push_back(row.GetText(0).value());
    }
    return out;
  }
};

// Outside a unit of work the call is a transaction of its own: an event never stays in the log without its outbox
// row, which nothing would write again for an event that nobody delivers again.
TEST_F(FailingOutboxTest, OutsideAUnitOfWorkNothingRemainsEither) {
  auto st = repo_->SaveAll({}, Three());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sqlite domain event repo: insert outbox second: outbox refused");
  EXPECT_EQ(Count("shared_events"), 0);
  EXPECT_EQ(Count("shared_outbox"), 0);

  // The same repository goes on working after the failed call, so the rollback left no transaction
  // open on the store.
  ASSERT_TRUE(repo_->SaveAll({}, {Event("first", "o", kBatch, "1"), Event("third", "o", kBatch, "3")}));
  EXPECT_EQ(Names("shared_events"), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(Names("shared_outbox"), (std::vector<std::string>{"first", "third"}));
}

TEST_F(FailingOutboxTest, InsideAUnitOfWorkNothingRemains) {
  auto uow = unitofwork::NewSqliteUnitOfWork(store_->DB(), nullptr);
  // Passing on the context given by Execute is what makes SaveAll join the unit of work; an empty
  // context would give it a transaction of its own.
  auto st = uow->Execute({}, [&](const base::Context& ctx) { return repo_->SaveAll(ctx, Three()); });
  ASSERT_FALSE(st);
  // The same text as outside a unit of work: the error passes through Execute unchanged.
  EXPECT_EQ(st.error().Text(), "sqlite domain event repo: insert outbox second: outbox refused");
  EXPECT_EQ(Count("shared_events"), 0);
  EXPECT_EQ(Count("shared_outbox"), 0);

  // Without the failing event the same unit of work stores both rows of each.
  st = uow->Execute({}, [&](const base::Context& ctx) {
    return repo_->SaveAll(ctx, {Event("first", "o", kBatch, "1"), Event("third", "o", kBatch, "3")});
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Names("shared_outbox"), (std::vector<std::string>{"first", "third"}));
}

TEST_F(DomainEventRepositoryTest, GeneratedQueriesReadWhatTheRepositoryWrote) {
  auto e = Event("channel.created", "", kBatch, "{}");
  ASSERT_TRUE(repo_->Save({}, e));
  const auto& q = store_->Queries();
  // Asks by the source the repository was built with; rows carry it in both tables.
  auto pending = q.ListUnprocessed({}, {"gateway", 10});
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  const std::string id = (*pending)[0].ID;
  // The empty owner was stored as NULL and comes back as no value, not as an empty string.
  EXPECT_EQ((*pending)[0].OwnerID, std::nullopt);
  // The processing time comes first and the id second. Once marked, the row drops out of the
  // unprocessed list but can still be fetched by id.
  ASSERT_TRUE(q.MarkProcessed({}, {int64_t{99}, id}));
  EXPECT_TRUE(q.ListUnprocessed({}, {"gateway", 10})->empty());
  EXPECT_EQ(q.GetOutboxRow({}, id)->ProcessedAt, 99);
  // A missing row is reported as an error of its own kind, not as an empty row.
  EXPECT_TRUE(q.GetOutboxRow({}, "nope").error().Is(base::sqlite::kNoRows));
  // Unlike the repository's statement, the generated insert refuses a repeated id.
  EXPECT_FALSE(q.InsertOutboxRow({}, {id, "n", std::nullopt, std::nullopt, "{}", "gateway", 1}));
}

}  // namespace
}  // namespace tolm::gateway::core::repositories
