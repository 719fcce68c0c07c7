#include "base/sqlite/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/sqlite/connection.h"
#include "base/sqlite/errors.h"
#include "base/sqlite/tx.h"
#include "base/sqlite/tx_free_mutex.h"
#include "base/unique_fd.h"

namespace base::sqlite {
namespace {

// A writer of another process held the write lock for the whole busy time-out.
bool Busy(const Error& error) {
  const auto* sqlite = error.As<SqliteError>();
  return sqlite != nullptr && sqlite->code == SQLITE_BUSY;
}

// SQLite would create a missing file with the umask's default mode; database files hold keys and messages.
Status CreateFilePrivate(const std::string& path) {
  if (path.empty() || path == ":memory:") return Ok();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Ok();
  }
  if (errno == EEXIST) return Ok();
  return Fail(Error::New(fmt::format("sqlite: create {}: {}", Quote(path), std::strerror(errno))));
}

Options WithShared(Options options) {
  if (!options.log_sync) options.log_sync = std::make_shared<LogSync>();
  if (!options.write_queue) options.write_queue = std::make_shared<WriteQueue>();
  return options;
}

const char* BeginStatement(BeginMode mode) {
  switch (mode) {
    case BeginMode::kImmediate: return "BEGIN IMMEDIATE";
    case BeginMode::kExclusive: return "BEGIN EXCLUSIVE";
    default: return "BEGIN DEFERRED";
  }
}

}  // namespace

Database::Lease::Lease(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Database::Lease::Lease(Lease&& other) noexcept : db_(std::move(other.db_)), conn_(std::move(other.conn_)) {}

Database::Lease::~Lease() {
  if (conn_) db_->Release(std::move(conn_));
}

Database::Database(std::string path, Options options)
    : path_(std::move(path)), options_(WithShared(std::move(options))) {}

Database::~Database() { (void)Close(); }

Result<std::shared_ptr<Database>> Database::Open(std::string path, Options options) {
  if (auto st = CreateFilePrivate(path); !st) return Fail(st.error());
  return std::shared_ptr<Database>(new Database(std::move(path), std::move(options)));
}

Result<Database::Lease> Database::Acquire(const Context& ctx) {
  auto lease = AcquireAnyLevel(ctx);
  if (!lease) return lease;
  const bool* deferred = ctx.Value(deferred_sync_key_);
  if (auto st = (*lease)->SetDeferredSync(deferred != nullptr && *deferred); !st) return Fail(st.error());
  return lease;
}

Context Database::WithDeferredSync(const Context& ctx) const { return ctx.WithValue(deferred_sync_key_, true); }

Status Database::SyncLog(std::optional<uint64_t> through) const {
  const uint64_t mark = options_.log_sync->Deferred();
  if (options_.log_sync->Covers(through.value_or(mark))) return Ok();
  // Opened for each call: the log is removed when the last connection closes and made anew by the next, so a kept
  // descriptor could sync a file nobody writes any more.
  const std::string wal = path_ + "-wal";
  UniqueFd fd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::New(fmt::format("sqlite: open {}: {}", Quote(wal), std::strerror(errno))));
  }
  if (::fdatasync(fd.get()) != 0) {
    return Fail(Error::New(fmt::format("sqlite: sync {}: {}", Quote(wal), std::strerror(errno))));
  }
  options_.log_sync->Synced(mark);
  return Ok();
}

Result<Database::Lease> Database::AcquireAnyLevel(const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(*done);
  // Declared before the lock so that it is unregistered after the lock is given up: the callback takes the lock.
  DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    available_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Fail(kClosed);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (options_.max_open <= 0 || open_ < options_.max_open) break;
    if (auto done = ctx.Err()) return Fail(*done);
    available_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto conn = Connection::Open(path_, options_, &checkpointed_at_, options_.log_sync.get());
  lock.lock();
  if (!conn || closed_) {
    --open_;
    available_.notify_one();
    if (!conn) return Fail(conn.error());
    return Fail(kClosed);
  }
  return Lease(shared_from_this(), std::move(*conn));
}

void Database::Release(std::unique_ptr<Connection> conn) {
  // A connection never goes back with a transaction open; one that cannot be rolled back is closed.
  if (conn->InTransaction()) {
    (void)conn->Exec("ROLLBACK");
    if (conn->InTransaction()) conn.reset();
  }
  std::unique_lock lock(mu_);
  if (conn && !closed_ && idle_.size() < static_cast<size_t>(std::max(options_.max_idle, 0))) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  available_.notify_one();
  lock.unlock();
  conn.reset();  // closes outside the lock
}

Status Database::Ping(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return Ok();
}

Status Database::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      // Another caller may still be closing the idle connections: this one, too, returns once they are closed.
      idle_closed_cv_.wait(lock, [&] { return idle_closed_; });
      return Ok();
    }
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    available_.notify_all();
  }
  std::vector<Error> errors;
  for (auto& conn : idle) {
    if (auto st = conn->Close(); !st) errors.push_back(st.error());
  }
  {
    std::lock_guard lock(mu_);
    idle_closed_ = true;
  }
  idle_closed_cv_.notify_all();
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(std::move(errors)));
}

Result<WriteQueue::Turn> Database::TakeTurn(const Context& ctx) {
  return options_.write_queue->Take(ctx, SaturatingDuration(options_.busy_timeout));
}

Result<std::shared_ptr<Tx>> Database::Begin(const Context& ctx, const std::source_location& begunAt) {
  CheckNoLockHeldFor("a transaction begun");
  // Taken before the transaction, never inside it: a transaction waits for nothing but the database. A deferred
  // one takes the write lock only at its first write, if at all, and does not queue.
  WriteQueue::Turn turn;
  if (options_.begin_mode != BeginMode::kDeferred) {
    auto taken = TakeTurn(ctx);
    if (!taken) return Fail(taken.error());
    turn = std::move(*taken);
  }
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  if (auto begun = (*lease)->Exec(ctx, BeginStatement(options_.begin_mode), {}); !begun) {
    if (Busy(begun.error())) turn.ReleaseStuck();
    return Fail(begun.error());
  }
  return std::shared_ptr<Tx>(new Tx(shared_from_this(), std::move(*lease), std::move(turn), begunAt));
}

Result<Database::Lease> Database::AcquireFor(const Context& ctx, std::string_view sql, WriteQueue::Turn& turn) {
  {
    auto lease = Acquire(ctx);
    if (!lease) return lease;
    auto writes = (*lease)->Writes(ctx, sql);
    if (!writes) return Fail(writes.error());
    if (!*writes) return lease;
    CheckNoLockHeldFor("a write");
    if (WriteQueue::Turn now = options_.write_queue->TryTake()) {
      turn = std::move(now);
      return lease;
    }
  }  // the connection goes back to the pool while the statement waits its turn
  auto taken = TakeTurn(ctx);
  if (!taken) return Fail(taken.error());
  turn = std::move(*taken);
  return Acquire(ctx);
}

DBTX& Database::ForContext(const Context& ctx) {
  if (const auto* tx = ctx.Value(tx_key_); tx != nullptr && *tx) return **tx;
  return *this;
}

Context Database::WithoutTx(const Context& ctx) const {
  if (ctx.Value(tx_key_) == nullptr) return ctx;
  return ctx.WithValue(tx_key_, std::shared_ptr<Tx>());
}

Result<Rows> Database::DoQuery(const Context& ctx, std::string_view sql, std::span<const Value> args,
                               size_t max_rows) {
  WriteQueue::Turn turn;  // released after the connection has gone back
  auto lease = AcquireFor(ctx, sql, turn);
  if (!lease) return Fail(lease.error());
  auto rows = (*lease)->Query(ctx, sql, args, max_rows);
  if (!rows && Busy(rows.error())) turn.ReleaseStuck();
  return rows;
}

Result<ExecResult> Database::DoExec(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  CheckNoLockHeldFor("a write");
  WriteQueue::Turn turn;
  auto lease = AcquireFor(ctx, sql, turn);
  if (!lease) return Fail(lease.error());
  auto done = (*lease)->Exec(ctx, sql, args);
  if (!done && Busy(done.error())) turn.ReleaseStuck();
  return done;
}

}  // namespace base::sqlite
