#include "base/sqlite/tx.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"

namespace base::sqlite {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Database> MustOpen(const std::string& path, Options options = {}) {
  auto db = Database::Open(path, std::move(options));
  if (!db) throw std::runtime_error(db.error().Text());
  return *db;
}

Options GatewayLike(std::chrono::milliseconds busy = 5000ms) {
  return Options{.journal_mode = "WAL", .busy_timeout = busy, .foreign_keys = false,
                 .begin_mode = BeginMode::kImmediate};
}

int64_t Count(DBTX& db, std::string_view table) {
  auto row = db.QueryRow(Context::Background(), "SELECT count(*) FROM " + std::string(table));
  if (!row) throw std::runtime_error(row.error().Text());
  return *row->GetInt64(0);
}

class SqliteTxTest : public ::testing::Test {
 protected:
  std::shared_ptr<Database> Make(const std::string& name, Options options) {
    auto db = MustOpen(dir_.File(name), std::move(options));
    if (!db->Exec(bg_, "CREATE TABLE IF NOT EXISTS t (x INTEGER)")) throw std::runtime_error("create");
    return db;
  }

  testing::TempDir dir_;
  Context bg_ = Context::Background();
};

TEST_F(SqliteTxTest, NestedCallsJoinTheOuterTransaction) {
  struct Case {
    const char* name;
    bool inner_fails;   // the outer function swallows the inner error
    bool outer_fails;
    int64_t rows_after;
  };
  const Case cases[] = {
      {"both succeed", false, false, 2},
      {"inner error swallowed", true, false, 2},
      {"outer fails", false, true, 0},
  };
  const Error kBoom = Error::New("boom");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Make(std::string("nested-") + (c.outer_fails ? "o" : "") + (c.inner_fails ? "i" : "") + ".db",
                   GatewayLike());
    auto other = MustOpen(db->Path(), GatewayLike(0ms));
    int begun_inner = 0;
    Status result = RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
      auto outer = TxFromContext(ctx, *db);
      EXPECT_NE(outer, nullptr);
      EXPECT_TRUE(db->ForContext(ctx).Exec(ctx, "INSERT INTO t VALUES (1)"));
      Status inner = RunInTx(*db, ctx, [&](const Context& inner_ctx) -> Status {
        ++begun_inner;
        EXPECT_EQ(TxFromContext(inner_ctx, *db), outer);
        EXPECT_TRUE(db->ForContext(inner_ctx).Exec(inner_ctx, "INSERT INTO t VALUES (2)"));
        if (c.inner_fails) return Fail(kBoom);
        return Ok();
      });
      EXPECT_EQ(inner.has_value(), !c.inner_fails);
      // Inner work is visible inside the transaction and invisible to everyone else.
      EXPECT_EQ(Count(db->ForContext(ctx), "t"), 2);
      EXPECT_EQ(Count(*other, "t"), 0);
      if (c.outer_fails) return Fail(kBoom);
      return Ok();
    });
    EXPECT_EQ(begun_inner, 1);
    EXPECT_EQ(result.has_value(), !c.outer_fails);
    if (!result) {
      EXPECT_TRUE(result.error().SameAs(kBoom));  // returned unchanged
    }
    EXPECT_EQ(Count(*other, "t"), c.rows_after);
  }
}

TEST_F(SqliteTxTest, TransactionOfAnotherDatabaseIsNotJoined) {
  auto a = Make("a.db", GatewayLike());
  auto b = Make("b.db", GatewayLike());
  Status done = RunInTx(*a, bg_, [&](const Context& ctx) -> Status {
    EXPECT_EQ(TxFromContext(ctx, *b), nullptr);
    EXPECT_EQ(&b->ForContext(ctx), b.get());
    return RunInTx(*b, ctx, [&](const Context& inner) -> Status {
      EXPECT_NE(TxFromContext(inner, *b), nullptr);
      EXPECT_NE(TxFromContext(inner, *a), nullptr);
      return Ok();
    });
  });
  EXPECT_TRUE(done);
}

TEST_F(SqliteTxTest, FailedCommitOnDeferredForeignKeyRollsBack) {
  Options options = GatewayLike(0ms);
  options.foreign_keys = true;
  options.max_open = 1;  // the failed transaction's connection is the one reused below
  auto db = MustOpen(dir_.File("fk.db"), options);
  ASSERT_TRUE(db->Exec(bg_,
                       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child (id INTEGER, parent_id INTEGER "
                       "REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));

  Status result = RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
    auto inserted = db->ForContext(ctx).Exec(ctx, "INSERT INTO child VALUES (1, 99)");
    if (!inserted) return Fail(inserted.error());
    return Ok();
  });
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().Payload<TxFailure>(), nullptr);
  EXPECT_EQ(result.error().Payload<TxFailure>()->phase, TxPhase::kCommit);
  EXPECT_EQ(result.error().Text(), "FOREIGN KEY constraint failed");
  ASSERT_NE(result.error().As<SqliteError>(), nullptr);
  EXPECT_EQ(result.error().As<SqliteError>()->extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);

  // No write lock is left behind: another handle writes at once, without waiting.
  auto other = MustOpen(db->Path(), GatewayLike(0ms));
  ASSERT_TRUE(other->Exec(bg_, "INSERT INTO parent VALUES (1)"));
  // And the same connection starts a fresh transaction.
  auto tx = db->Begin(bg_);
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE((*tx)->Exec(bg_, "INSERT INTO child VALUES (2, 1)"));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(Count(*other, "child"), 1);
}

TEST_F(SqliteTxTest, FailedCommitOnBusyRollsBack) {
  // Rollback journal: a reader's shared lock keeps COMMIT from taking the exclusive lock.
  const Options journal{.journal_mode = "DELETE", .busy_timeout = 0ms, .max_open = 1};
  auto writer = Make("busy.db", journal);
  auto reader = MustOpen(writer->Path(), journal);
  auto read_tx = reader->Begin(bg_);
  ASSERT_TRUE(read_tx);
  ASSERT_EQ(Count(**read_tx, "t"), 0);

  auto tx = writer->Begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(bg_, "INSERT INTO t VALUES (1)"));
  Status committed = (*tx)->Commit();
  ASSERT_FALSE(committed);
  ASSERT_NE(committed.error().As<SqliteError>(), nullptr);
  EXPECT_EQ(committed.error().As<SqliteError>()->code, SQLITE_BUSY);
  EXPECT_TRUE((*tx)->Exec(bg_, "SELECT 1").error().Is(kTxDone));

  ASSERT_TRUE((*read_tx)->Commit());
  auto third = MustOpen(writer->Path(), journal);
  ASSERT_TRUE(third->Exec(bg_, "INSERT INTO t VALUES (3)"));
  ASSERT_TRUE(writer->Exec(bg_, "INSERT INTO t VALUES (4)"));
  auto rows = third->Query(bg_, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].GetInt64(0), 3);
  EXPECT_EQ(*(*rows)[1].GetInt64(0), 4);
}

TEST_F(SqliteTxTest, BeginFailureIsMarked) {
  auto db = Make("begin.db", GatewayLike(0ms));
  auto holder = db->Begin(bg_);  // BEGIN IMMEDIATE holds the write lock
  ASSERT_TRUE(holder);
  bool called = false;
  Status result = RunInTx(*db, bg_, [&](const Context&) -> Status {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(result);
  EXPECT_FALSE(called);
  ASSERT_NE(result.error().Payload<TxFailure>(), nullptr);
  EXPECT_EQ(result.error().Payload<TxFailure>()->phase, TxPhase::kBegin);
  EXPECT_EQ(result.error().As<SqliteError>()->code, SQLITE_BUSY);

  auto [ctx, cancel] = bg_.WithCancel();
  cancel();
  Status cancelled = RunInTx(*db, ctx, [&](const Context&) -> Status { return Ok(); });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kCanceled));
  EXPECT_EQ(cancelled.error().Payload<TxFailure>()->phase, TxPhase::kBegin);
}

TEST_F(SqliteTxTest, DroppedOrThrowingTransactionRollsBack) {
  auto db = Make("drop.db", GatewayLike(0ms));
  {
    auto tx = db->Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(bg_, "INSERT INTO t VALUES (1)"));
  }
  EXPECT_THROW((void)RunInTx(*db, bg_,
                             [&](const Context& ctx) -> Status {
                               (void)db->ForContext(ctx).Exec(ctx, "INSERT INTO t VALUES (2)");
                               throw std::logic_error("fault");
                             }),
               std::logic_error);
  EXPECT_EQ(Count(*db, "t"), 0);
  auto tx = db->Begin(bg_);  // the write lock is free again
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_TRUE((*tx)->Commit().error().Is(kTxDone));
  EXPECT_TRUE((*tx)->Rollback().error().Is(kTxDone));
}

TEST_F(SqliteTxTest, InterruptedWriteEndsTheTransaction) {
  auto db = Make("interrupt.db", GatewayLike());
  auto tx = db->Begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(bg_, "INSERT INTO t VALUES (1)"));
  auto [ctx, cancel] = bg_.WithTimeout(200ms);
  auto long_write = (*tx)->Exec(ctx,
                                "INSERT INTO t WITH RECURSIVE c(x) AS "
                                "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT x FROM c");
  ASSERT_FALSE(long_write);
  EXPECT_TRUE(long_write.error().Is(kDeadlineExceeded));
  // SQLite rolled the whole transaction back; a later statement must not run outside it.
  auto after = (*tx)->Exec(bg_, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kTxDone));
  EXPECT_EQ(Count(*db, "t"), 0);
}

TEST_F(SqliteTxTest, ConcurrentImmediateWritersAllSucceed) {
  auto db = Make("writers.db", GatewayLike());
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);"));
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) {
          // Read, then write: only a transaction that holds the write lock from its start keeps this exact.
          Status done = RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
            DBTX& q = db->ForContext(ctx);
            auto row = q.QueryRow(ctx, "SELECT n FROM counter");
            if (!row) return Fail(row.error());
            auto written = q.Exec(ctx, "UPDATE counter SET n = ?", *row->GetInt64(0) + 1);
            if (!written) return Fail(written.error());
            return Ok();
          });
          if (!done) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db->QueryRow(bg_, "SELECT n FROM counter")->GetInt64(0), kThreads * kEach);
}

// More writers at once than the busy time-out can serve in SQLite's own way (each waiter naps and tries again, in
// no order): every one of them waits its turn, as long as the line keeps moving, whether it writes in a
// transaction or in a single statement, and whichever handle of the file it uses when they share the line.
TEST_F(SqliteTxTest, ABurstOfWritersLongerThanTheBusyTimeoutAllSucceedInTurn) {
  struct Case {
    const char* name;
    bool second_handle;  // half the writers use another handle that shares the first's line
  };
  const Case cases[] = {{"one handle", false}, {"two handles sharing the line", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Make(std::string("burst-") + (c.second_handle ? "2" : "1") + ".db", GatewayLike(100ms));
    Options shared = GatewayLike(100ms);
    shared.write_queue = db->options().write_queue;
    auto other = c.second_handle ? MustOpen(db->Path(), shared) : db;
    constexpr int kWriters = 48;
    std::atomic<int> failures{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kWriters; ++i) {
        Database& on = i % 2 == 0 ? *db : *other;
        threads.emplace_back([&, i] {
          Status done;
          if (i % 3 == 0) {
            auto written = on.Exec(bg_, "INSERT INTO t VALUES (?)", i);
            if (!written) done = Fail(written.error());
          } else {
            done = RunInTx(on, bg_, [&](const Context& ctx) -> Status {
              auto written = on.ForContext(ctx).Exec(ctx, "INSERT INTO t VALUES (?)", i);
              if (!written) return Fail(written.error());
              // A writer that takes its time: together they hold the lock far longer than the busy time-out.
              std::this_thread::sleep_for(10ms);
              return Ok();
            });
          }
          if (!done) {
            ++failures;
            ADD_FAILURE() << "writer " << i << ": " << done.error().Text();
          }
        });
      }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Count(*db, "t"), kWriters);
    EXPECT_EQ(db->options().write_queue->Waiting(), 0u);
  }
}

TEST_F(SqliteTxTest, ABeginWaitingItsTurnLeavesWhenItsContextEnds) {
  auto db = Make("leave.db", GatewayLike());
  auto holder = db->Begin(bg_);
  ASSERT_TRUE(holder);
  auto [ctx, cancel] = bg_.WithCancel();
  std::optional<Status> result;
  std::jthread waiter([&, ctx = ctx] { result = RunInTx(*db, ctx, [](const Context&) -> Status { return Ok(); }); });
  while (db->options().write_queue->Waiting() == 0) std::this_thread::yield();
  cancel();
  waiter.join();  // while the holder still holds the lock
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(kCanceled));
  EXPECT_EQ(result->error().Payload<TxFailure>()->phase, TxPhase::kBegin);
  EXPECT_EQ(db->options().write_queue->Waiting(), 0u);
  ASSERT_TRUE((*holder)->Commit());
  ASSERT_TRUE(RunInTx(*db, bg_, [](const Context&) -> Status { return Ok(); }));  // the line is free again
}

// What a statement outside a transaction is taken for decides whether it waits in the line: one that may write
// waits (and, behind a turn that does not move, fails as busy once the busy time-out has passed); one that only
// reads never waits. Only the turn is held here, not SQLite's lock, so a write taken for a read would go through.
TEST_F(SqliteTxTest, StatementsOutsideATransactionQueueOnlyWhenTheyMayWrite) {
  auto db = Make("classify.db", GatewayLike(100ms));
  struct Case {
    const char* sql;
    bool query;   // run through Query (rows wanted) rather than Exec
    bool writes;
  };
  const Case cases[] = {
      {"SELECT count(*) FROM t", true, false},
      {"WITH c(n) AS (SELECT 1) SELECT n FROM c", true, false},
      {"PRAGMA user_version", true, false},
      {"PRAGMA user_version = 7", false, true},
      {"INSERT INTO t VALUES (1) RETURNING x", true, true},
      {"UPDATE t SET x = x WHERE 0", false, true},
      {"SELECT 1; INSERT INTO t VALUES (2)", false, true},
  };
  auto holder = db->options().write_queue->Take(bg_, SteadyDuration::max());
  ASSERT_TRUE(holder && *holder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::optional<Error> failed;
    std::jthread([&] {  // another thread: the holder's own would not queue
      if (c.query) {
        if (auto rows = db->Query(bg_, c.sql); !rows) failed = rows.error();
      } else {
        if (auto done = db->Exec(bg_, c.sql); !done) failed = done.error();
      }
    }).join();
    if (!c.writes) {
      EXPECT_FALSE(failed) << failed->Text();
      continue;
    }
    ASSERT_TRUE(failed);
    ASSERT_NE(failed->As<SqliteError>(), nullptr) << failed->Text();
    EXPECT_EQ(failed->As<SqliteError>()->code, SQLITE_BUSY);
  }
  EXPECT_EQ(Count(*db, "t"), 0);
}

// A writer of another process that holds the lock past the busy time-out fails the line's writers about one busy
// time-out after they asked (two at most: the one the turn reaches waits its own at the lock), as it failed each of
// them before there was a line; the line does not keep them waiting for as long as the other process holds the
// lock. Here the other process (a handle with a line of its own) holds it until every writer has answered, or for
// far longer than that bound.
TEST_F(SqliteTxTest, AnOutsideWriterPastTheBusyTimeoutFailsTheWholeLineAtOnce) {
  auto db = Make("outside.db", GatewayLike(40ms));
  auto outside = MustOpen(db->Path(), GatewayLike(40ms));  // its own line: another process's writer
  auto held = outside->Begin(bg_);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->Exec(bg_, "INSERT INTO t VALUES (0)"));
  constexpr int kWriters = 64;
  std::mutex mu;
  std::condition_variable answered;
  int busy = 0;  // guarded by mu
  int other = 0;  // guarded by mu
  int while_held = -1;
  {
    std::vector<std::jthread> writers;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Arriving over more than a busy time-out, as requests do: the load's shape, not a synchronisation.
        std::this_thread::sleep_until(start + i * 1ms);
        Status done = RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
          auto w = db->ForContext(ctx).Exec(ctx, "INSERT INTO t VALUES (?)", i + 1);
          return w ? Ok() : Fail(w.error());
        });
        std::lock_guard lock(mu);
        const auto* sqlite = done ? nullptr : done.error().As<SqliteError>();
        (sqlite != nullptr && sqlite->code == SQLITE_BUSY ? busy : other)++;
        answered.notify_all();
      });
    }
    std::unique_lock lock(mu);
    answered.wait_for(lock, 2s, [&] { return busy + other == kWriters; });  // a bound, not the synchronisation
    while_held = busy + other;
    lock.unlock();
    ASSERT_TRUE((*held)->Commit());
  }
  EXPECT_EQ(while_held, kWriters);
  EXPECT_EQ(busy, kWriters);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Count(*db, "t"), 1);
  EXPECT_TRUE(db->options().write_queue->TryTake());
}

// However the holder's transaction ends, its turn comes back: committed, failed, thrown out of, dropped, or
// ended by SQLite itself.
TEST_F(SqliteTxTest, ATurnComesBackHoweverItsTransactionEnds) {
  auto db = Make("turn-back.db", GatewayLike(100ms));
  const auto insert = [&](const Context& ctx) { return db->ForContext(ctx).Exec(ctx, "INSERT INTO t VALUES (1)"); };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"committed", [&] { EXPECT_TRUE(RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
                           return insert(ctx) ? Ok() : Fail(Error::New("insert"));
                         })); }},
      {"failed", [&] { EXPECT_FALSE(RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
                        (void)insert(ctx);
                        return Fail(Error::New("fault"));
                      })); }},
      {"thrown out of", [&] { EXPECT_THROW((void)RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
                               (void)insert(ctx);
                               throw std::logic_error("fault");
                             }),
                             std::logic_error); }},
      {"dropped", [&] {
         auto tx = db->Begin(bg_);
         ASSERT_TRUE(tx);
         ASSERT_TRUE((*tx)->Exec(bg_, "INSERT INTO t VALUES (1)"));
       }},
      {"ended by SQLite", [&] {
         auto tx = db->Begin(bg_);
         ASSERT_TRUE(tx);
         EXPECT_TRUE((*tx)->Exec(bg_, "ROLLBACK"));  // the connection leaves the transaction under the Tx
         EXPECT_FALSE((*tx)->Exec(bg_, "INSERT INTO t VALUES (1)"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    auto free = db->options().write_queue->TryTake();
    EXPECT_TRUE(free);
  }
  EXPECT_EQ(Count(*db, "t"), 1);
}

// A holder that begins a second, different transaction on another connection of the handle (outside the one it
// holds) would wait for itself in the line: it does not queue, meets its own write lock and fails as busy at the
// busy time-out, and its own transaction goes on and commits.
TEST_F(SqliteTxTest, ASecondTransactionOfTheHolderFailsAsBusyInsteadOfWaitingForItself) {
  auto db = Make("self.db", GatewayLike(100ms));
  std::optional<Status> inner;
  ASSERT_TRUE(RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
    if (auto w = db->ForContext(ctx).Exec(ctx, "INSERT INTO t VALUES (1)"); !w) return Fail(w.error());
    inner = RunInTx(*db, db->WithoutTx(ctx), [&](const Context& other) -> Status {
      auto w = db->ForContext(other).Exec(other, "INSERT INTO t VALUES (2)");
      return w ? Ok() : Fail(w.error());
    });
    return Ok();
  }));
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  ASSERT_NE(inner->error().As<SqliteError>(), nullptr) << inner->error().Text();
  EXPECT_EQ(inner->error().As<SqliteError>()->code, SQLITE_BUSY);
  EXPECT_EQ(Count(*db, "t"), 1);
  EXPECT_TRUE(db->options().write_queue->TryTake());
}

}  // namespace
}  // namespace base::sqlite

namespace base::sqlite {
namespace {

TEST_F(SqliteTxTest, AfterCommitRunsOnlyOnceCommitted) {
  auto db = Make("after-commit.db", GatewayLike());
  std::vector<std::string> ran;
  ASSERT_TRUE(RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
    auto tx = TxFromContext(ctx, *db);
    tx->AfterCommit([&] { ran.push_back("first"); });
    tx->AfterCommit([&] { ran.push_back("second"); });
    EXPECT_TRUE(ran.empty());
    return Ok();
  }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  ran.clear();
  Status failed = RunInTx(*db, bg_, [&](const Context& ctx) -> Status {
    TxFromContext(ctx, *db)->AfterCommit([&] { ran.push_back("rolled back"); });
    return Fail(Error::New("no"));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(ran.empty());
}

TEST_F(SqliteTxTest, ASavepointUndoesItsOwnWorkAndKeepsTheRest) {
  auto db = Make("savepoint.db", GatewayLike());
  std::vector<std::string> ran;
  auto tx = db->Begin(bg_);
  ASSERT_TRUE(tx);
  Tx& t = **tx;
  ASSERT_TRUE(t.Exec(bg_, "INSERT INTO t (x) VALUES (1)"));
  t.AfterCommit([&] { ran.push_back("before"); });

  ASSERT_TRUE(t.Savepoint());
  ASSERT_TRUE(t.Exec(bg_, "INSERT INTO t (x) VALUES (2)"));
  t.AfterCommit([&] { ran.push_back("undone"); });
  ASSERT_TRUE(t.Savepoint());  // nested inside it, undone with it
  ASSERT_TRUE(t.Exec(bg_, "INSERT INTO t (x) VALUES (3)"));
  ASSERT_TRUE(t.ReleaseSavepoint());
  ASSERT_TRUE(t.RollbackToSavepoint());
  EXPECT_EQ(Count(t, "t"), 1);

  ASSERT_TRUE(t.Savepoint());
  ASSERT_TRUE(t.Exec(bg_, "INSERT INTO t (x) VALUES (4)"));
  t.AfterCommit([&] { ran.push_back("kept"); });
  ASSERT_TRUE(t.ReleaseSavepoint());
  EXPECT_FALSE(t.ReleaseSavepoint().has_value());  // none left

  EXPECT_EQ(Count(*db, "t"), 0);  // nothing is seen outside before the commit
  ASSERT_TRUE(t.Commit());
  auto rows = db->Query(bg_, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].GetInt64(0), 1);
  EXPECT_EQ(*(*rows)[1].GetInt64(0), 4);
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "kept"}));
}

}  // namespace
}  // namespace base::sqlite
