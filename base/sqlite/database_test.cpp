#include "base/sqlite/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "testkit/eventually.h"

namespace base::sqlite {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::shared_ptr<Database> MustOpen(const std::string& path, Options options = {}) {
  auto db = Database::Open(path, std::move(options));
  if (!db) throw std::runtime_error(db.error().Text());
  return *db;
}

Options GatewayLike() {
  return Options{.journal_mode = "WAL", .busy_timeout = 5000ms, .foreign_keys = false,
                 .begin_mode = BeginMode::kImmediate};
}

int64_t Count(DBTX& db, std::string_view table) {
  auto row = db.QueryRow(Context::Background(), "SELECT count(*) FROM " + std::string(table));
  if (!row) throw std::runtime_error(row.error().Text());
  return *row->GetInt64(0);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

constexpr const char* kCountToABillion =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT count(*) FROM c";

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Context bg_ = Context::Background();
};

TEST_F(SqliteDatabaseTest, CreatesDatabaseAndWalFilesPrivate) {
  const std::string path = dir_.File("tolm.db");
  auto db = MustOpen(path, GatewayLike());
  ASSERT_TRUE(db->Ping(bg_));
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
  EXPECT_EQ(db->Path(), path);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path + "-wal"), 0600u);
}

TEST_F(SqliteDatabaseTest, EveryPooledConnectionGetsTheSettings) {
  struct Case {
    Options options;
    std::string journal_mode;
    int64_t foreign_keys;
  };
  const Case cases[] = {
      {Options{.journal_mode = "WAL", .busy_timeout = 5000ms, .foreign_keys = true,
               .pragmas = {"synchronous = NORMAL"}},
       "wal", 1},
      {Options{.journal_mode = "WAL", .busy_timeout = 5000ms, .foreign_keys = false,
               .pragmas = {"synchronous = NORMAL"}},
       "wal", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.foreign_keys);
    auto db = MustOpen(dir_.File("settings" + std::to_string(n++) + ".db"), c.options);
    // Two transactions open at once hold two distinct connections.
    auto first = db->Begin(bg_);
    auto second = db->Begin(bg_);
    ASSERT_TRUE(first && second);
    for (DBTX* conn : {static_cast<DBTX*>(first->get()), static_cast<DBTX*>(second->get())}) {
      EXPECT_EQ(*conn->QueryRow(bg_, "PRAGMA journal_mode")->GetText(0), c.journal_mode);
      EXPECT_EQ(*conn->QueryRow(bg_, "PRAGMA foreign_keys")->GetInt64(0), c.foreign_keys);
      EXPECT_EQ(*conn->QueryRow(bg_, "PRAGMA synchronous")->GetInt64(0), 1);
    }
  }
}

// A context marked for deferred sync lowers a WAL file's FULL level to NORMAL for what this handle runs under it,
// statements and transactions alike; the same connection is back at FULL for the next unmarked use. A rollback
// journal, where NORMAL could leave the file damaged, and another handle on the same file keep FULL.
TEST_F(SqliteDatabaseTest, ADeferredSyncContextLowersOnlyItsOwnHandlesWalCommits) {
  struct Case {
    std::string name;
    std::optional<std::string> journal_mode;
    int64_t deferred;
  };
  const Case cases[] = {{"wal", "WAL", 1}, {"rollback journal", std::nullopt, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("deferred-" + std::to_string(c.deferred) + ".db");
    const Options options{.journal_mode = c.journal_mode, .busy_timeout = 5000ms, .max_idle = 1};
    auto db = MustOpen(path, options);
    auto other = MustOpen(path, options);
    const Context deferred = db->WithDeferredSync(bg_);
    auto level = [](DBTX& on, const Context& ctx) { return *on.QueryRow(ctx, "PRAGMA synchronous")->GetInt64(0); };
    EXPECT_EQ(level(*db, bg_), 2);
    EXPECT_EQ(level(*db, deferred), c.deferred);
    EXPECT_EQ(level(*db, bg_), 2);
    {
      auto tx = db->Begin(deferred);
      ASSERT_TRUE(tx);
      EXPECT_EQ(level(**tx, bg_), c.deferred);
      ASSERT_TRUE((*tx)->Commit());
    }
    EXPECT_EQ(level(*other, deferred), 2);
    EXPECT_EQ(level(*db, bg_), 2);
  }
}

// Syncing the log touches only the file, so it neither waits for nor takes SQLite's write lock, which another
// connection may hold meanwhile; a file without a log has nothing to sync.
TEST_F(SqliteDatabaseTest, SyncingTheLogTakesNoLock) {
  for (const auto& journal_mode : {std::optional<std::string>("WAL"), std::optional<std::string>()}) {
    SCOPED_TRACE(journal_mode.value_or("rollback journal"));
    const std::string path = dir_.File(journal_mode ? "synced-wal.db" : "synced-journal.db");
    const Options options{.journal_mode = journal_mode, .busy_timeout = 0ms, .begin_mode = BeginMode::kImmediate};
    auto db = MustOpen(path, options);
    auto writer = MustOpen(path, options);
    ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
    auto tx = writer->Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(bg_, "INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db->SyncLog());
    EXPECT_EQ(std::filesystem::exists(path + "-wal"), journal_mode.has_value());
    ASSERT_TRUE((*tx)->Commit());
  }
}

// A sync of the log is owed only for deferred commits that no sync has covered since: handles of one file sharing
// a LogSync count what they commit without waiting for the disk, and a commit that waits for it (or SyncLog) covers
// every deferred commit that had ended before it began. A commit that writes nothing syncs nothing.
TEST_F(SqliteDatabaseTest, ASyncOfTheLogIsOwedOnlyForDeferredCommitsNotCoveredSince) {
  struct Case {
    const char* name;
    std::function<void(Database& deferred_writer, Database& other, Database& unshared, const Context& deferred)> then;
    bool owed;
  };
  const auto insert = [](Database& db, const Context& ctx) { ASSERT_TRUE(db.Exec(ctx, "INSERT INTO t VALUES (1)")); };
  const Case cases[] = {
      {"nothing more", [](Database&, Database&, Database&, const Context&) {}, true},
      {"a waiting commit of the other handle", [&](Database&, Database& other, Database&, const Context&) {
         insert(other, Context::Background());
       }, false},
      {"a waiting commit of the same handle", [&](Database& writer, Database&, Database&, const Context&) {
         insert(writer, Context::Background());
       }, false},
      {"SyncLog", [](Database& writer, Database&, Database&, const Context&) { ASSERT_TRUE(writer.SyncLog()); },
       false},
      {"a deferred commit, then SyncLog through it", [&](Database& writer, Database&, Database&,
                                                        const Context& deferred) {
         insert(writer, deferred);
         ASSERT_TRUE(writer.SyncLog(writer.DeferredCommits()));
       }, false},
      // Asked only for the first deferred commit, which the waiting commit covered, SyncLog leaves the second owed.
      {"a waiting commit, a deferred one, then SyncLog through the first",
       [&](Database& writer, Database& other, Database&, const Context& deferred) {
         const uint64_t first = writer.DeferredCommits();
         insert(other, Context::Background());
         insert(writer, deferred);
         ASSERT_TRUE(writer.SyncLog(first));
       }, true},
      {"a waiting transaction that writes nothing", [](Database&, Database& other, Database&, const Context&) {
         auto tx = other.Begin(Context::Background());
         ASSERT_TRUE(tx);
         ASSERT_TRUE((*tx)->Query(Context::Background(), "SELECT count(*) FROM t"));
         ASSERT_TRUE((*tx)->Commit());
       }, true},
      {"a waiting commit of a handle that does not share the count",
       [&](Database&, Database&, Database& unshared, const Context&) { insert(unshared, Context::Background()); },
       true},
      {"a waiting commit, then a deferred one", [&](Database& writer, Database& other, Database&,
                                                    const Context& deferred) {
         insert(other, Context::Background());
         insert(writer, deferred);
       }, true},
      // Read in part, a write outside a transaction still commits within the call, and is counted there.
      {"a waiting commit, then a deferred write whose rows are read in part",
       [&](Database& writer, Database& other, Database&, const Context& deferred) {
         insert(other, Context::Background());
         auto row = writer.QueryRow(deferred, "INSERT INTO t SELECT 2 FROM t LIMIT 3 RETURNING x");
         ASSERT_TRUE(row);
         EXPECT_EQ(*row->GetInt64(0), 2);
         EXPECT_EQ(Count(other, "t WHERE x = 2"), 3);
       }, true},
      // The waiting write's sync, made before the deferred commit, must not be taken for the empty transaction's.
      {"a waiting write whose rows are read in part, a deferred commit, a waiting transaction that writes nothing",
       [&](Database& writer, Database& other, Database&, const Context& deferred) {
         ASSERT_TRUE(other.QueryRow(Context::Background(), "INSERT INTO t SELECT 3 FROM t LIMIT 3 RETURNING x"));
         insert(writer, deferred);
         auto tx = other.Begin(Context::Background());
         ASSERT_TRUE(tx);
         ASSERT_TRUE((*tx)->Commit());
       }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("log-sync" + std::to_string(n++) + ".db");
    Options options = GatewayLike();
    options.log_sync = std::make_shared<LogSync>();
    auto writer = MustOpen(path, options);
    auto other = MustOpen(path, options);
    auto unshared = MustOpen(path, GatewayLike());
    ASSERT_TRUE(writer->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
    for (int i = 0; i < 3; ++i) insert(*other, bg_);
    const LogSync& count = *options.log_sync;
    ASSERT_TRUE(count.Covers(count.Deferred()));
    insert(*writer, writer->WithDeferredSync(bg_));
    ASSERT_FALSE(count.Covers(count.Deferred()));
    c.then(*writer, *other, *unshared, writer->WithDeferredSync(bg_));
    EXPECT_EQ(!count.Covers(count.Deferred()), c.owed);
  }
}

// With checkpoint_pages set, a commit under a deferred-sync context copies the log into the file once the log has
// grown by that many pages; a commit that waits for the disk copies it only at four times as many. Each row here
// takes a page of its own, so the file grows exactly when a copy has happened.
TEST_F(SqliteDatabaseTest, TheLogIsCopiedByDeferredCommitsAndByOthersOnlyAtFourTimesTheSize) {
  const std::string path = dir_.File("paced.db");
  Options options = GatewayLike();
  options.checkpoint_pages = 16;
  auto db = MustOpen(path, options);
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (b BLOB)"));
  const auto file_size = [&] { return std::filesystem::file_size(path); };
  const auto insert = [&](const Context& ctx, int rows) {
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES (randomblob(3000))"));
  };
  const Context deferred = db->WithDeferredSync(bg_);

  const auto empty = file_size();
  insert(bg_, 20);  // 20 to 40 pages of log: past 16, short of 64
  EXPECT_EQ(file_size(), empty);
  insert(deferred, 1);
  const auto copied = file_size();
  EXPECT_GT(copied, empty);

  insert(bg_, 20);
  EXPECT_EQ(file_size(), copied);
  insert(bg_, 50);  // now at least 70 pages since the copy
  EXPECT_GT(file_size(), copied);
}

// A write that meets another connection's write lock waits for it up to its busy time-out, however long that is,
// and takes the lock once it is released; with a short time-out it gives up with SQLite's busy error.
TEST_F(SqliteDatabaseTest, AWriterWaitsForAnothersLockUpToItsBusyTimeout) {
  const std::chrono::milliseconds waits[] = {5000ms, std::chrono::hours(24 * 30), std::chrono::milliseconds::max()};
  int n = 0;
  for (const auto timeout : waits) {
    SCOPED_TRACE(timeout.count());
    const std::string path = dir_.File("wait" + std::to_string(n++) + ".db");
    auto holder = MustOpen(path, GatewayLike());
    ASSERT_TRUE(holder->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
    std::atomic<bool> started{false};
    Options options = GatewayLike();
    options.busy_timeout = timeout;
    options.trace = [&](std::string_view sql) {
      if (sql.starts_with("INSERT")) started = true;
    };
    auto waiter = MustOpen(path, options);
    auto held = holder->Begin(bg_);
    ASSERT_TRUE(held);
    std::optional<Result<ExecResult>> wrote;
    {
      std::jthread writer([&] { wrote = waiter->Exec(bg_, "INSERT INTO t VALUES (1)"); });
      ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }));
      ASSERT_TRUE((*held)->Commit());
    }
    ASSERT_TRUE(wrote.has_value());
    EXPECT_TRUE(*wrote) << wrote->error().Text();
    EXPECT_EQ(Count(*holder, "t"), 1);
  }

  const std::string path = dir_.File("gives_up.db");
  auto holder = MustOpen(path, GatewayLike());
  ASSERT_TRUE(holder->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
  for (const auto timeout : {0ms, 20ms}) {
    Options options = GatewayLike();
    options.busy_timeout = timeout;
    auto waiter = MustOpen(path, options);
    auto held = holder->Begin(bg_);
    ASSERT_TRUE(held);
    auto wrote = waiter->Exec(bg_, "INSERT INTO t VALUES (1)");
    ASSERT_FALSE(wrote);
    ASSERT_NE(wrote.error().As<SqliteError>(), nullptr);
    EXPECT_EQ(wrote.error().As<SqliteError>()->code, SQLITE_BUSY);
    ASSERT_TRUE((*held)->Commit());
  }
}

// Another process's connection on the same file, holding its locks as the test says.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~RawConnection() { sqlite3_close(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  void Run(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// However the connection waited before, a statement that meets another connection's lock waits its whole busy
// time-out before it gives up: also for a lock met outside a running statement, as when a statement is prepared
// while another connection has changed the schema and holds the file (rollback-journal mode), after an earlier
// wait that gave up.
TEST_F(SqliteDatabaseTest, AWaiterNeverGivesUpBeforeItsBusyTimeout) {
  enum class Meets { kWrite, kSchemaRead };
  struct Case {
    const char* name;
    const char* journal_mode;
    bool after_a_wait_that_gave_up;
    Meets meets;
  };
  const Case cases[] = {
      {"a write, WAL", "WAL", false, Meets::kWrite},
      {"a write after a wait that gave up, WAL", "WAL", true, Meets::kWrite},
      {"a write, rollback journal", "DELETE", false, Meets::kWrite},
      {"a write after a wait that gave up, rollback journal", "DELETE", true, Meets::kWrite},
      {"a schema read while preparing, rollback journal", "DELETE", false, Meets::kSchemaRead},
      {"a schema read while preparing after a wait that gave up, rollback journal", "DELETE", true,
       Meets::kSchemaRead},
  };
  constexpr auto kTimeout = 100ms;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("waiter" + std::to_string(n++) + ".db");
    RawConnection holder(path);
    holder.Run(std::string("PRAGMA journal_mode = ") + c.journal_mode);
    holder.Run("CREATE TABLE t (x INTEGER)");
    auto waiter = MustOpen(path, Options{.journal_mode = c.journal_mode, .busy_timeout = kTimeout, .max_open = 1});
    ASSERT_EQ(Count(*waiter, "t"), 0);  // the waiter knows the schema as it stands now
    if (c.after_a_wait_that_gave_up) {
      holder.Run("BEGIN EXCLUSIVE");
      auto wrote = waiter->Exec(bg_, "INSERT INTO t VALUES (1)");
      ASSERT_FALSE(wrote);
      ASSERT_NE(wrote.error().As<SqliteError>(), nullptr);
      EXPECT_EQ(wrote.error().As<SqliteError>()->code, SQLITE_BUSY);
      holder.Run("COMMIT");
    }
    if (c.meets == Meets::kSchemaRead) holder.Run("CREATE TABLE t2 (y INTEGER)");
    auto meet = [&]() -> Status {
      if (c.meets == Meets::kWrite) {
        auto wrote = waiter->Exec(bg_, "INSERT INTO t VALUES (2)");
        return wrote ? Ok() : Fail(wrote.error());
      }
      auto read = waiter->Query(bg_, "SELECT y FROM t2");
      return read ? Ok() : Fail(read.error());
    };
    holder.Run("BEGIN EXCLUSIVE");
    const auto start = std::chrono::steady_clock::now();
    const Status met = meet();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(met);
    EXPECT_GE(waited, kTimeout) << (met ? std::string() : met.error().Text());
    holder.Run("COMMIT");
    const Status after = meet();  // once the lock is free the same statement goes through
    EXPECT_TRUE(after) << after.error().Text();
  }
}

TEST_F(SqliteDatabaseTest, ArgumentsAreBoundNeverSpliced) {
  auto db = MustOpen(dir_.File("args.db"));
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER, f INTEGER, e BLOB)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  auto inserted = db->Exec(bg_, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", int64_t{-7}, 2.5, hostile,
                           Blob{0, 1, 255}, std::optional<int64_t>(), true, Blob{});
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_EQ(inserted->rows_affected, 1);
  EXPECT_EQ(inserted->last_insert_id, 1);

  auto row = db->QueryRow(bg_, "SELECT i, r, s, b, n, f, e, typeof(e) FROM t WHERE s = ?1 AND i = ?2", hostile, -7);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(*row->GetInt64(0), -7);
  EXPECT_EQ(*row->GetDouble(1), 2.5);
  EXPECT_EQ(*row->GetText(2), hostile);
  EXPECT_EQ(*row->GetBlob(3), (Blob{0, 1, 255}));
  EXPECT_TRUE(row->IsNull(4));
  EXPECT_EQ(*row->GetBool(5), true);
  EXPECT_EQ(*row->GetText(7), "blob");  // an empty blob is a blob, not NULL
  EXPECT_EQ(row->Columns()[2], "s");
}

TEST_F(SqliteDatabaseTest, TypedGettersReportMismatches) {
  auto db = MustOpen(dir_.File("getters.db"));
  auto row = db->QueryRow(bg_, "SELECT 1 AS one, 'a' AS letter, NULL AS absent, x'00ff' AS bytes, 2.5 AS half");
  ASSERT_TRUE(row) << row.error().Text();

  EXPECT_EQ(*row->GetDouble(0), 1.0);
  EXPECT_EQ(*row->GetBool(0), true);
  EXPECT_EQ(*row->GetText(3), std::string("\0\xff", 2));
  EXPECT_EQ(*row->GetBlob(1), (Blob{'a'}));
  EXPECT_EQ(*row->GetNullInt64(2), std::nullopt);
  EXPECT_EQ(*row->GetNullText(2), std::nullopt);
  EXPECT_EQ(*row->GetNullInt64(0), 1);

  struct Bad {
    Result<int64_t> got;
    std::string text;
  };
  const Bad bad[] = {
      {row->GetInt64(1), "sql: column index 1, name \"letter\": cannot read text as int64"},
      {row->GetInt64(2), "sql: column index 2, name \"absent\": cannot read NULL as int64"},
      {row->GetInt64(4), "sql: column index 4, name \"half\": cannot read real as int64"},
      {row->GetInt64(5), "sql: column index 5 out of range (5 columns)"},
  };
  for (const Bad& b : bad) {
    ASSERT_FALSE(b.got);
    EXPECT_EQ(b.got.error().Text(), b.text);
  }
  EXPECT_FALSE(row->GetText(0));
  EXPECT_FALSE(row->GetBool(4));
  EXPECT_FALSE(row->GetNullText(0));
}

TEST_F(SqliteDatabaseTest, QueryRowWithoutRowGivesNoRows) {
  auto db = MustOpen(dir_.File("norows.db"));
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
  auto row = db->QueryRow(bg_, "SELECT x FROM t WHERE x = ?", 1);
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(kNoRows));
  EXPECT_EQ(row.error().Text(), "sql: no rows in result set");
  auto rows = db->Query(bg_, "SELECT x FROM t");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(rows->Columns(), std::vector<std::string>{"x"});
}

TEST_F(SqliteDatabaseTest, ReturningAndConflictClauses) {
  auto db = MustOpen(dir_.File("returning.db"), GatewayLike());
  ASSERT_TRUE(db->Exec(bg_,
                       "CREATE TABLE box (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, claimed_by TEXT);"
                       "INSERT INTO box VALUES ('a', 3, NULL), ('b', 1, NULL), ('c', 2, NULL);"));
  auto claimed = db->Query(bg_,
                           "UPDATE box SET claimed_by = ? WHERE id IN "
                           "(SELECT id FROM box WHERE claimed_by IS NULL ORDER BY created_at LIMIT ?) RETURNING id",
                           "token", 2);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  std::vector<std::string> ids;
  for (const Row& r : *claimed) ids.push_back(*r.GetText(0));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));

  auto inserted = db->QueryRow(bg_, "INSERT INTO box (id, created_at) VALUES (?, ?) RETURNING rowid, id", "d", 4);
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_EQ(*inserted->GetText(1), "d");

  const char* ignore = "INSERT INTO box (id, created_at) VALUES (?, ?) ON CONFLICT(id) DO NOTHING";
  EXPECT_EQ(db->Exec(bg_, ignore, "e", 5)->rows_affected, 1);
  EXPECT_EQ(db->Exec(bg_, ignore, "e", 6)->rows_affected, 0);
  EXPECT_EQ(*db->QueryRow(bg_, "SELECT created_at FROM box WHERE id = 'e'")->GetInt64(0), 5);
}

TEST_F(SqliteDatabaseTest, ErrorsCarryTheResultCodes) {
  auto db = MustOpen(dir_.File("codes.db"));
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec(bg_, "INSERT INTO t VALUES (?)", "a"));
  auto dup = db->Exec(bg_, "INSERT INTO t VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: t.id");
  const SqliteError* code = dup.error().As<SqliteError>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(code->extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);

  auto syntax = db->Exec(bg_, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Text(), "no such table: nowhere");
  EXPECT_EQ(syntax.error().As<SqliteError>()->code, SQLITE_ERROR);
}

TEST_F(SqliteDatabaseTest, StatementShapeRules) {
  auto db = MustOpen(dir_.File("shape.db"));
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (x INTEGER); -- a script of two\nCREATE TABLE u (y INTEGER);"));

  auto missing = db->Exec(bg_, "INSERT INTO t VALUES (?)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sql: expected 1 arguments, got 0");

  auto split = db->Exec(bg_, "INSERT INTO t VALUES (?); INSERT INTO u VALUES (1)", 5);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Text(), "sql: arguments given to more than one statement");

  auto two = db->Query(bg_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "sql: query holds more than one statement");

  EXPECT_EQ(Count(*db, "t"), 0);
  EXPECT_EQ(Count(*db, "u"), 0);
}

TEST_F(SqliteDatabaseTest, EndingContextInterruptsRunningStatement) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (const Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto db = MustOpen(dir_.File(std::string(c.name) + ".db"), Options{.max_open = 1});
    auto [ctx, cancel] = c.deadline ? bg_.WithTimeout(200ms) : bg_.WithCancel();
    std::jthread canceller;
    if (!c.deadline) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto rows = db->Query(ctx, kCountToABillion);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().Is(c.deadline ? kDeadlineExceeded : kCanceled)) << rows.error().Text();
    EXPECT_EQ(rows.error().Text(), c.deadline ? "interrupted: context deadline exceeded" : "interrupted: context canceled");
    ASSERT_NE(rows.error().As<SqliteError>(), nullptr);
    EXPECT_EQ(rows.error().As<SqliteError>()->code, SQLITE_INTERRUPT);
    EXPECT_LT(took, 60s);  // counting to a billion runs for minutes
    // The one pooled connection is usable again.
    EXPECT_EQ(*db->QueryRow(bg_, "SELECT 42")->GetInt64(0), 42);
  }
}

TEST_F(SqliteDatabaseTest, EndedContextRunsNothing) {
  auto db = MustOpen(dir_.File("ended.db"));
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
  auto [ctx, cancel] = bg_.WithCancel();
  cancel();
  auto done = db->Exec(ctx, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().SameAs(kCanceled));
  EXPECT_FALSE(db->Begin(ctx));
  EXPECT_EQ(Count(*db, "t"), 0);
}

TEST_F(SqliteDatabaseTest, WaitForAConnectionEndsWithTheContext) {
  auto db = MustOpen(dir_.File("wait.db"), Options{.max_open = 1});
  auto tx = db->Begin(bg_);
  ASSERT_TRUE(tx);
  auto [ctx, cancel] = bg_.WithTimeout(100ms);
  auto row = db->QueryRow(ctx, "SELECT 1");
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(kDeadlineExceeded));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_TRUE(db->QueryRow(bg_, "SELECT 1"));
}

TEST_F(SqliteDatabaseTest, CloseRefusesNewWorkButLetsLoansFinish) {
  auto db = MustOpen(dir_.File("close.db"));
  ASSERT_TRUE(db->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
  auto tx = db->Begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());
  auto refused = db->Exec(bg_, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kClosed));
  ASSERT_TRUE((*tx)->Exec(bg_, "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(Count(*MustOpen(db->Path()), "t"), 1);
}

// Descriptors this process holds open on the file at path.
int OpenDescriptors(const std::string& path) {
  const auto want = std::filesystem::canonical(path);
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == want) ++n;
  }
  return n;
}

// A second Close, made while the first is still closing the idle connections, returns only once they are closed.
TEST_F(SqliteDatabaseTest, ConcurrentClosesBothReturnWithTheIdleConnectionsClosed) {
  for (int i = 0; i < 10; ++i) {
    const std::string path = dir_.File("closing" + std::to_string(i) + ".db");
    auto db = MustOpen(path, Options{.journal_mode = "WAL", .max_idle = 8});
    {
      std::vector<std::shared_ptr<Tx>> held;
      for (int k = 0; k < 8; ++k) {
        auto tx = db->Begin(bg_);
        ASSERT_TRUE(tx) << tx.error().Text();
        held.push_back(*tx);
      }
    }  // eight connections are idle in the pool now
    ASSERT_GE(OpenDescriptors(path), 8);
    std::latch start(2);
    std::array<int, 2> still_open{};
    {
      std::array<std::jthread, 2> closers;
      for (int c = 0; c < 2; ++c) {
        closers[c] = std::jthread([&, c] {
          start.arrive_and_wait();
          (void)db->Close();
          still_open[c] = OpenDescriptors(path);
        });
      }
    }
    ASSERT_EQ(still_open[0], 0) << "iteration " << i;
    ASSERT_EQ(still_open[1], 0) << "iteration " << i;
  }
}

// Leaving WAL mode needs every other connection gone, and SQLite reports that at once instead of through its busy
// handler, so opening retries the settings for as long as the busy time-out allows. The longest time-out the type
// can hold means "keep trying", not a deadline that has already passed.
TEST_F(SqliteDatabaseTest, SettingsWaitOutAnotherConnectionWithTheLongestBusyTimeout) {
  const std::string path = dir_.File("leave_wal.db");
  auto holder = MustOpen(path, Options{.journal_mode = "WAL"});
  ASSERT_TRUE(holder->Exec(bg_, "CREATE TABLE t (x INTEGER)"));  // its connection stays open, idle in the pool
  ASSERT_EQ(OpenDescriptors(path), 1);
  auto db = MustOpen(path, Options{.journal_mode = "DELETE", .busy_timeout = std::chrono::milliseconds::max()});
  std::optional<Status> pinged;
  {
    std::jthread pinger([&] { pinged = db->Ping(bg_); });
    // The new connection is open and meets the holder's: only then does the holder let go.
    EXPECT_TRUE(testkit::Eventually([&] { return OpenDescriptors(path) >= 2; }));
    ASSERT_TRUE(holder->Close());
  }
  ASSERT_TRUE(pinged.has_value());
  ASSERT_TRUE(*pinged) << pinged->error().Text();
  auto mode = db->QueryRow(bg_, "PRAGMA journal_mode");
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_EQ(mode->GetText(0), "delete");
}

}  // namespace
}  // namespace base::sqlite

namespace base::sqlite {
namespace {

TEST(SqliteTraceTest, ReportsEveryStatementAfterTheSettings) {
  testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> seen;
  Options options{.foreign_keys = true};
  options.trace = [&](std::string_view sql) {
    std::lock_guard lock(mu);
    seen.emplace_back(sql);
  };
  auto db = MustOpen(dir.File("trace.db"), options);
  ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE t (v INTEGER)").has_value());
  ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO t VALUES (?1)", 5).has_value());
  ASSERT_TRUE(db->QueryRow(Context::Background(), "SELECT v FROM t").has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"CREATE TABLE t (v INTEGER)", "INSERT INTO t VALUES (?1)", "SELECT v FROM t"}));
}

}  // namespace
}  // namespace base::sqlite
