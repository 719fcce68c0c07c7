/*
 * Runs the unit of work against a real SQLite file and checks what becomes durable, which error
 * comes back and how often the notifier is told. Each test starts from an empty table t, writes
 * through the context that Execute hands to its function, and then counts rows over a second
 * connection. Row count and nudge count are read together, since a nudge may follow only a commit.
 * The last tests build their own units of work, with short lock waits, foreign keys or another
 * notifier, over the same file.
 */
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/migrations.h"

namespace tolm::gateway::core::unitofwork {
namespace {

using base::sqlite::Database;
using base::sqlite::testing::TempDir;

// Counts nudges and checks that each comes with the caller's context, not the transaction's.
class CountingNotifier final : public CommitNotifier {
 public:
  explicit CountingNotifier(const Database& db, base::Status answer = base::Ok()) : db_(db), answer_(answer) {}
  base::Status Notify(const base::Context& ctx, std::string_view source) override {
    EXPECT_EQ(source, "");
    // Holds because Execute passes on the context it was called with, not the one given to fn; by
    // now that transaction is over.
    EXPECT_EQ(TxFromContext(ctx, db_), nullptr);
    ++count;
    return answer_;
  }
  std::atomic<int> count{0};

 private:
  const Database& db_;
  base::Status answer_;
};

class UnitOfWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Database::Open(path_, sqlite::ConnectionSettings(std::chrono::milliseconds(5000))).value();
    ASSERT_TRUE(db_->Exec({}, "CREATE TABLE t (v integer)"));
    notifier_ = std::make_shared<CountingNotifier>(*db_);
    uow_ = NewSqliteUnitOfWork(db_, notifier_);
  }
  // Rows as another connection sees them: only what has been committed.
  int64_t CommittedRows() {
    // A new connection for each count: db_ itself could be asked inside the open transaction and
    // would then see uncommitted rows.
    auto other = Database::Open(path_).value();
    return other->QueryRow({}, "SELECT count(*) FROM t").value().GetInt64(0).value();
  }
  base::Status Insert(const base::Context& ctx, int v) {
    // ForContext picks the transaction carried by ctx; a plain db_->Exec would not take part in
    // the caller's unit of work.
    auto r = db_->ForContext(ctx).Exec(ctx, "INSERT INTO t VALUES (?)", v);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Declared first so that it is destroyed last, after the members that hold the database open.
  TempDir dir_;
  std::string path_ = dir_.File("uow.db");
  std::shared_ptr<Database> db_;
  std::shared_ptr<CountingNotifier> notifier_;
  std::shared_ptr<SqliteUnitOfWork> uow_;
};

TEST_F(UnitOfWorkTest, NestedCallsShareOneTransactionOneCommitAndOneNudge) {
  auto st = uow_->Execute({}, [&](const base::Context& outer) -> base::Status {
    auto tx = TxFromContext(outer, *db_);
    EXPECT_NE(tx, nullptr);
    if (auto s = Insert(outer, 1); !s) return s;
    auto inner = uow_->Execute(outer, [&](const base::Context& ctx) -> base::Status {
      // The same transaction pointer shows that the inner call joined and began nothing of its
      // own.
      EXPECT_EQ(TxFromContext(ctx, *db_), tx);
      return Insert(ctx, 2);
    });
    EXPECT_TRUE(inner);
    // The inner Execute has returned successfully, yet only the outermost call commits and nudges.
    EXPECT_EQ(notifier_->count, 0);
    EXPECT_EQ(CommittedRows(), 0);  // nothing visible before the outer commit
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(CommittedRows(), 2);
  EXPECT_EQ(notifier_->count, 1);
}

// A nested Execute is a bare call of fn, with no savepoint. Row 1 therefore survives the inner
// failure, the outer function returns Ok after adding row 2, and both are committed. An outer
// function that wants the inner writes undone has to return an error itself.
TEST_F(UnitOfWorkTest, InnerErrorSwallowedByTheOuterFunctionIsCommittedWithTheRest) {
  const base::Error inner_error = base::Error::New("inner refused");
  auto st = uow_->Execute({}, [&](const base::Context& outer) -> base::Status {
    auto inner = uow_->Execute(outer, [&](const base::Context& ctx) -> base::Status {
      (void)Insert(ctx, 1);
      return base::Fail(inner_error);
    });
    EXPECT_TRUE(!inner && inner.error().SameAs(inner_error));
    return Insert(outer, 2);
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(CommittedRows(), 2);
  EXPECT_EQ(notifier_->count, 1);
}

TEST_F(UnitOfWorkTest, ErrorOfTheFunctionRollsBackAndComesBackUnwrapped) {
  const base::Error refused = base::Error::New("use case refused");
  auto st = uow_->Execute({}, [&](const base::Context& ctx) -> base::Status {
    (void)Insert(ctx, 1);
    return base::Fail(refused);
  });
  ASSERT_FALSE(st);
  // The error carries no TxFailure payload, so Execute returns it without a begin or commit
  // prefix.
  EXPECT_TRUE(st.error().SameAs(refused));
  EXPECT_EQ(CommittedRows(), 0);
  EXPECT_EQ(notifier_->count, 0);
}

TEST_F(UnitOfWorkTest, ExceptionRollsBackAndReachesTheCaller) {
  EXPECT_THROW((void)uow_->Execute({}, [&](const base::Context& ctx) -> base::Status {
    (void)Insert(ctx, 1);
    throw std::runtime_error("handler bug");
  }), std::runtime_error);
  EXPECT_EQ(CommittedRows(), 0);
  EXPECT_EQ(notifier_->count, 0);
  // The next call must be able to begin and commit, which a transaction left open by the exception
  // would prevent.
  EXPECT_TRUE(uow_->Execute({}, [&](const base::Context& ctx) { return Insert(ctx, 1); }));  // the pool is usable
}

TEST_F(UnitOfWorkTest, BeginFailsWhileAnotherWriterHoldsTheLock) {
  // A wait of 1 ms makes the begin fail at once instead of holding up the test.
  auto impatient = Database::Open(path_, sqlite::ConnectionSettings(std::chrono::milliseconds(1))).value();
  auto holder = Database::Open(path_).value();
  // Stays open until the end of the test, so the lock is held during the whole Execute below.
  auto lock = holder->Begin({}).value();
  ASSERT_TRUE(lock->Exec({}, "INSERT INTO t VALUES (0)"));  // takes the write lock

  bool called = false;
  auto st = NewSqliteUnitOfWork(impatient, notifier_)->Execute({}, [&](const base::Context&) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  // Prefix and cause are joined by a colon; the prefix follows from the kBegin phase in the
  // TxFailure payload.
  EXPECT_EQ(st.error().Text(), "sqlite unit of work: begin: database is locked");
  EXPECT_FALSE(called);
  EXPECT_EQ(notifier_->count, 0);
}

TEST_F(UnitOfWorkTest, FailedCommitIsWrappedAndLeavesNoTransactionOpen) {
  // A deferred foreign key is checked at COMMIT, which then fails.
  ASSERT_TRUE(db_->Exec({},
                        "CREATE TABLE parent (id integer PRIMARY KEY);"
                        "CREATE TABLE child (pid integer REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto opts = sqlite::ConnectionSettings(std::chrono::milliseconds(1));
  // SQLite enforces foreign keys per connection, so without this the commit would succeed.
  opts.foreign_keys = true;
  opts.max_idle = 1;  // the next call gets the very connection the failed commit ran on
  auto strict = Database::Open(path_, opts).value();
  auto uow = NewSqliteUnitOfWork(strict, notifier_);

  auto st = uow->Execute({}, [&](const base::Context& ctx) -> base::Status {
    // No parent 42 exists, but the deferred check lets the insert pass, so fn returns Ok and the
    // failure comes from COMMIT alone.
    auto r = strict->ForContext(ctx).Exec(ctx, "INSERT INTO child VALUES (42)");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sqlite unit of work: commit: FOREIGN KEY constraint failed");
  EXPECT_EQ(notifier_->count, 0);

  // The write lock is free for another connection, and the pooled connection works again.
  auto other = Database::Open(path_, sqlite::ConnectionSettings(std::chrono::milliseconds(1))).value();
  // SQLite keeps a transaction open when COMMIT fails on a deferred key, so this begin works only
  // if a rollback followed.
  auto tx = other->Begin({});
  ASSERT_TRUE(tx) << tx.error().Text();
  // Gives the lock back, as strict waits just 1 ms for it in the next call.
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_TRUE(uow->Execute({}, [&](const base::Context& ctx) -> base::Status {
    auto r = strict->ForContext(ctx).Exec(ctx, "INSERT INTO parent VALUES (1)");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }));
  // Zero shows that the orphan row was rolled back and did not slip into the later, successful
  // commit.
  EXPECT_EQ(strict->QueryRow({}, "SELECT count(*) FROM child").value().GetInt64(0).value(), 0);
}

TEST_F(UnitOfWorkTest, NudgeFailureOrNoNotifierStillSucceeds) {
  auto failing = std::make_shared<CountingNotifier>(*db_, base::Fail(base::Error::New("queue gone")));
  EXPECT_TRUE(NewSqliteUnitOfWork(db_, failing)->Execute({}, [&](const base::Context& ctx) { return Insert(ctx, 1); }));
  EXPECT_EQ(failing->count, 1);
  EXPECT_TRUE(NewSqliteUnitOfWork(db_, nullptr)->Execute({}, [&](const base::Context& ctx) { return Insert(ctx, 2); }));
  EXPECT_EQ(CommittedRows(), 2);
  // A transaction that writes nothing still nudges.
  EXPECT_TRUE(uow_->Execute({}, [](const base::Context&) { return base::Ok(); }));
  // The two calls above used other notifiers, so this single nudge comes from the empty
  // transaction.
  EXPECT_EQ(notifier_->count, 1);
}

}  // namespace
}  // namespace tolm::gateway::core::unitofwork
