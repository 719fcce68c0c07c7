#include "base/sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/sqlite/errors.h"
#include "base/sqlite/statement.h"
#include "base/steady_time.h"

namespace base::sqlite {

// Lets the context of the running statement interrupt the connection for the statement's duration.
class Connection::InterruptScope {
 public:
  InterruptScope(Connection& conn, const Context& ctx) : conn_(conn) {
    conn_.interrupted_.store(false);
    registration_ = ctx.OnDone([&conn] {
      conn.interrupted_.store(true);
      sqlite3_interrupt(conn.db_);
    });
  }
  ~InterruptScope() {
    registration_.Release();  // waits for a callback under way
    conn_.interrupted_.store(false);
  }

 private:
  Connection& conn_;
  DoneRegistration registration_;
};

// Tells the file's LogSync about a commit made in one call once the call has ended, whichever way it ends.
// Each call also times its first wait for a lock from that wait's own start (see StartWaitsAfresh).
class Connection::CallScope {
 public:
  explicit CallScope(Connection& conn) : conn_(conn) { conn_.StartWaitsAfresh(); }
  ~CallScope() { conn_.EndCall(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Connection& conn_;
};

struct Connection::Kept {
  Statement stmt;
  ColumnNames names;
  uint64_t last_use = 0;
};

namespace {

// Resets a kept statement when its call ends, whichever way it ends.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& stmt) : stmt_(stmt) {}
  ~ResetOnExit() { stmt_.Reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& stmt_;
};

// SQLite counts every allocation under one process-wide mutex while memory statistics are on; nothing here reads
// them, and with many connections at work the counting serialises their threads. Only possible before SQLite
// initialises, so it is done ahead of the first open.
void TurnOffMemoryStatistics() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

// A setting's row, read with a statement that is not kept.
Result<Row> Connection::ReadSetting(std::string_view sql) {
  StartWaitsAfresh();
  auto stmt = Statement::Prepare(db_, sql);
  if (!stmt) return Fail(stmt.error());
  const int rc = *stmt ? stmt->Step() : SQLITE_DONE;
  if (rc != SQLITE_ROW) return Fail(ErrorFromCode(db_, rc == SQLITE_DONE ? SQLITE_ERROR : rc));
  return stmt->Current(stmt->Names());
}

// SQLite counts the calls of the busy handler and starts the count again only when a statement begins to run. A
// lock that it meets outside a running statement (reading a schema that another connection has changed, while a
// statement is prepared or prepared anew) goes on with the count of an earlier wait: the handler would time it
// from that wait's start, and after a wait that gave up SQLite would not call the handler at all. Setting the
// handler again starts the count at 0, so such a wait is timed from its own start. Consecutive waits inside one
// call of SQLite's own still share a count, as SQLite's own handler counts them.
void Connection::StartWaitsAfresh() { sqlite3_busy_handler(db_, &Connection::OnBusy, this); }

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
  DropKept();
  sqlite3_close_v2(db_);
}

void Connection::DropKept() { kept_.clear(); }

Result<Connection::Kept*> Connection::KeptFor(const Context& ctx, std::string_view sql) {
  ++uses_;
  if (auto it = kept_.find(sql); it != kept_.end()) {
    it->second->last_use = uses_;
    return it->second.get();
  }
  std::string_view rest = sql;
  auto stmt = Statement::Prepare(db_, rest);
  if (!stmt) return Fail(ErrorFromCode(db_, sqlite3_extended_errcode(db_), &ctx));
  if (!*stmt || !Statement::IsBlank(db_, rest)) return nullptr;
  if (kept_.size() >= kKeptStatements) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second->last_use < oldest->second->last_use) oldest = it;
    }
    kept_.erase(oldest);
  }
  ColumnNames names = stmt->Names();
  auto kept = std::make_unique<Kept>(Kept{std::move(*stmt), std::move(names), uses_});
  Kept* out = kept.get();
  kept_.emplace(std::string(sql), std::move(kept));
  return out;
}

Status Connection::Close() {
  DropKept();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error error = ErrorFromCode(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(error);
  }
  db_ = nullptr;
  return Ok();
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, const Options& options,
                                                     std::atomic<int>* checkpointed_at, LogSync* log_sync) {
  TurnOffMemoryStatistics();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error error = ErrorFromCode(db, rc);
    sqlite3_close_v2(db);
    return Fail(error);
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  // A setting that reads the file (the journal mode does) can meet another process's lock that SQLite does not
  // wait for with its busy handler, e.g. while that process checkpoints a WAL file on close. Such a failure is
  // retried for as long as the busy time-out allows, as any other statement would wait. The longest time-out the
  // type holds means "keep trying", not a moment already past.
  const auto deadline = SteadyAfter(SaturatingDuration(options.busy_timeout));
  while (true) {
    auto st = conn->Configure(options, checkpointed_at, log_sync);
    if (st) return conn;
    const auto* code = st.error().As<SqliteError>();
    if (code == nullptr || code->code != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      return Fail(st.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Status Connection::Configure(const Options& options, std::atomic<int>* checkpointed_at, LogSync* log_sync) {
  sqlite3_extended_result_codes(db_, 1);
  busy_timeout_ = std::clamp(SaturatingDuration(options.busy_timeout), SteadyDuration::zero(), SteadyDuration::max());
  StartWaitsAfresh();
  sqlite3_progress_handler(db_, 1000, &Connection::OnProgress, this);
  if (options.journal_mode) {
    if (auto st = Exec("PRAGMA journal_mode = " + *options.journal_mode); !st) return st;
  }
  if (options.foreign_keys) {
    if (auto st = Exec(*options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"); !st) {
      return st;
    }
  }
  for (const std::string& pragma : options.pragmas) {
    if (auto st = Exec("PRAGMA " + pragma); !st) return st;
  }
  auto sync = ReadSetting("PRAGMA synchronous");
  if (!sync) return Fail(sync.error());
  auto level = sync->GetInt64(0);
  if (!level) return Fail(level.error());
  auto mode = ReadSetting("PRAGMA journal_mode");
  if (!mode) return Fail(mode.error());
  auto journal = mode->GetText(0);
  if (!journal) return Fail(journal.error());
  configured_sync_ = static_cast<int>(*level);
  wal_ = *journal == "wal";
  if (wal_) log_sync_ = log_sync;
  if (options.checkpoint_pages > 0 && checkpointed_at != nullptr) {
    checkpoint_pages_ = options.checkpoint_pages;
    checkpointed_at_ = checkpointed_at;
  } else if (log_sync_ != nullptr) {
    // SQLite's own checkpoint rule is a log hook too, which ours replaces: its threshold is read to apply it there.
    auto every = ReadSetting("PRAGMA wal_autocheckpoint");
    if (!every) return Fail(every.error());
    auto pages = every->GetInt64(0);
    if (!pages) return Fail(pages.error());
    auto_checkpoint_pages_ = static_cast<int>(*pages);
  }
  if (log_sync_ != nullptr) sqlite3_commit_hook(db_, &Connection::OnCommit, this);
  // Set after the pragmas: it replaces SQLite's own checkpoint hook, which a wal_autocheckpoint setting would put
  // back.
  if (checkpoint_pages_ > 0 || log_sync_ != nullptr) sqlite3_wal_hook(db_, &Connection::OnWalCommit, this);
  if (options.trace) {
    trace_ = options.trace;
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &Connection::OnTrace, this);
  }
  return Ok();
}

Status Connection::SetDeferredSync(bool deferred) {
  if (deferred == deferred_sync_) return Ok();
  constexpr int kNormal = 1;
  if (wal_ && configured_sync_ > kNormal) {
    const int level = deferred ? kNormal : configured_sync_;
    if (auto st = Exec("PRAGMA synchronous = " + std::to_string(level)); !st) return st;
  }
  deferred_sync_ = deferred;
  return Ok();
}

// SQLite calls it before a write transaction commits, before its pages go to the log. What the commit will count
// for is fixed here: the count read now, before this commit's sync begins, is what that sync covers.
int Connection::OnCommit(void* self) {
  auto* conn = static_cast<Connection*>(self);
  constexpr int kFull = 2;
  conn->commit_ = Commit{.mark = conn->log_sync_->Deferred(),
                         .waits = !conn->deferred_sync_ && conn->configured_sync_ >= kFull};
  return 0;
}

// Called once a commit has put its pages in the log (and, when it waits for the disk, synced them).
int Connection::OnWalCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* conn = static_cast<Connection*>(self);
  // Only a commit begun in this call counts: a commit hook of this call has set commit_.
  if (conn->commit_ && conn->commit_->waits && std::strcmp(name, "main") == 0) {
    conn->log_sync_->Synced(conn->commit_->mark);
  }
  if (conn->checkpoint_pages_ == 0) {
    if (conn->auto_checkpoint_pages_ > 0 && pages >= conn->auto_checkpoint_pages_) {
      (void)sqlite3_wal_checkpoint(db, name);
    }
    return SQLITE_OK;
  }
  const int every = conn->deferred_sync_ ? conn->checkpoint_pages_ : 4 * conn->checkpoint_pages_;
  int at = conn->checkpointed_at_->load(std::memory_order_relaxed);
  if (pages < at) at = 0;  // the log has started over since
  if (pages - at < every) return SQLITE_OK;
  // Two connections may both get here; the second copy finds little left to do.
  conn->checkpointed_at_->store(pages, std::memory_order_relaxed);
  // A copy held up by a reader is taken up again by a later commit; the commit itself has succeeded either way.
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

int Connection::OnTrace(unsigned type, void* self, void* stmt, void*) {
  if (type != SQLITE_TRACE_STMT) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  static_cast<Connection*>(self)->trace_(sql == nullptr ? std::string_view() : std::string_view(sql));
  return 0;
}

// Waits for another connection's lock up to the busy time-out. SQLite's own handler naps 1, 2, 5, 10, 15, 20, 25 ms
// and so on: a writer of this process commits in about a millisecond, but a waiter that has reached the 25 ms naps
// sleeps on long after the lock is free, and under load one send waited some 20 ms that way. Short naps, never more
// than a millisecond, take the lock soon after it is released.
int Connection::OnBusy(void* self, int waits) {
  auto* conn = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (waits == 0) conn->busy_since_ = now;
  const SteadyDuration waited = now - conn->busy_since_;
  if (waited >= conn->busy_timeout_) return 0;
  const SteadyDuration left = conn->busy_timeout_ - waited;
  const std::chrono::microseconds nap = waits < 8 ? std::chrono::microseconds(50 << (waits / 2))
                                                  : std::chrono::microseconds(1000);
  std::this_thread::sleep_for(std::min<SteadyDuration>(nap, left));
  return 1;
}

void Connection::EndCall() {
  if (!commit_) return;
  // Counted once the commit has ended, so that a sync that reads the count afterwards finds its pages in the log.
  // A commit that failed is counted too, which only costs a sync.
  if (!commit_->waits) log_sync_->DeferredCommitEnded();
  commit_.reset();
}

int Connection::OnProgress(void* self) {
  return static_cast<Connection*>(self)->interrupted_.load(std::memory_order_relaxed) ? 1 : 0;
}

Status Connection::Exec(std::string_view sql) {
  auto done = Exec(Context::Background(), sql, {});
  if (!done) return Fail(done.error());
  return Ok();
}

Result<bool> Connection::Writes(const Context& ctx, std::string_view sql) {
  StartWaitsAfresh();  // preparing may read a schema that another connection is changing
  auto kept = KeptFor(ctx, sql);
  if (!kept) return Fail(kept.error());
  return *kept == nullptr || !(*kept)->stmt.ReadOnly();
}

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<Rows> Connection::Query(const Context& ctx, std::string_view sql, std::span<const Value> args,
                               size_t max_rows) {
  if (auto done = ctx.Err()) return Fail(*done);
  CallScope call(*this);
  InterruptScope scope(*this, ctx);
  auto kept = KeptFor(ctx, sql);
  if (!kept) return Fail(kept.error());
  if (*kept == nullptr) {
    std::string_view rest = sql;
    auto first = Statement::Prepare(db_, rest);
    if (first && !*first) return Fail(Error::New("sql: empty query"));
    return Fail(Error::New("sql: query holds more than one statement"));
  }
  Kept& k = **kept;
  ResetOnExit reset(k.stmt);
  if (auto st = k.stmt.Bind(args); !st) return Fail(st.error());
  std::vector<Row> rows;
  int rc = SQLITE_DONE;
  while (rows.size() < max_rows) {
    rc = k.stmt.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(ErrorFromCode(db_, rc, &ctx));
    // A statement that SQLite prepared anew after a schema change may have other columns.
    if (rows.empty() && static_cast<size_t>(k.stmt.ColumnCount()) != k.names->size()) k.names = k.stmt.Names();
    rows.push_back(k.stmt.Current(k.names));
  }
  // A statement that writes runs to its end, so that outside a transaction it commits in this call, on a step (where
  // SQLite calls the log hook), not later when it is reset.
  if (rc == SQLITE_ROW && !k.stmt.ReadOnly()) {
    while ((rc = k.stmt.Step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(ErrorFromCode(db_, rc, &ctx));
  }
  if (rc == SQLITE_DONE && static_cast<size_t>(k.stmt.ColumnCount()) != k.names->size()) k.names = k.stmt.Names();
  return Rows(k.names, std::move(rows));
}

Result<ExecResult> Connection::Exec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (auto done = ctx.Err()) return Fail(*done);
  CallScope call(*this);
  InterruptScope scope(*this, ctx);
  auto kept = KeptFor(ctx, sql);
  if (!kept) return Fail(kept.error());
  if (*kept != nullptr) {
    Statement& stmt = (*kept)->stmt;
    ResetOnExit reset(stmt);
    if (auto st = stmt.Bind(args); !st) return Fail(st.error());
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(ErrorFromCode(db_, rc, &ctx));
    return ExecResult{.rows_affected = sqlite3_changes64(db_), .last_insert_id = sqlite3_last_insert_rowid(db_)};
  }
  // Empty, or a script of several statements: prepared and run one after the other, nothing kept.
  bool first = true;
  while (true) {
    if (!first) StartWaitsAfresh();  // each statement of the script times its own waits
    auto stmt = Statement::Prepare(db_, sql);
    if (!stmt) return Fail(ErrorFromCode(db_, sqlite3_extended_errcode(db_), &ctx));
    if (!*stmt) {
      if (first) return Fail(Error::New("sql: empty statement"));
      break;
    }
    // Arguments belong to a single statement; a script of several takes none.
    if (first && !args.empty() && !Statement::IsBlank(db_, sql)) {
      return Fail(Error::New("sql: arguments given to more than one statement"));
    }
    first = false;
    if (auto st = stmt->Bind(args); !st) return Fail(st.error());
    int rc;
    while ((rc = stmt->Step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(ErrorFromCode(db_, rc, &ctx));
  }
  return ExecResult{.rows_affected = sqlite3_changes64(db_), .last_insert_id = sqlite3_last_insert_rowid(db_)};
}

}  // namespace base::sqlite
