// The pooled handle on one SQLite database file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/dbtx.h"
#include "base/sqlite/options.h"

namespace base::sqlite {

class Connection;
class Tx;

// Safe for concurrent use: every statement, and every transaction, runs on a connection of its own taken from the
// pool. Connections are opened on demand (each configured by Options) and kept while idle up to max_idle.
class Database final : public DBTX, public std::enable_shared_from_this<Database> {
 public:
  // Creates the file with mode 0600 when it is missing; connections are opened on first use (Ping opens one).
  static Result<std::shared_ptr<Database>> Open(std::string path, Options options = {});
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Path() const { return path_; }
  // As given to Open, with log_sync and write_queue set (to ones of this handle's own when they were unset): another
  // handle of the file may share them.
  const Options& options() const { return options_; }

  // Takes a connection from the pool (opening and configuring one when none is idle) and gives it back.
  Status Ping(const Context& ctx);
  // Starts a transaction with the configured begin mode. One that takes the write lock at BEGIN (IMMEDIATE,
  // EXCLUSIVE) first waits its turn in Options::write_queue and holds it until it ends. It is rolled back when the last reference goes unless
  // Commit or Rollback ended it before.
  // `begunAt` names the transaction in the reports of tx_free_mutex.h.
  Result<std::shared_ptr<Tx>> Begin(const Context& ctx,
                                    const std::source_location& begunAt = std::source_location::current());
  // No new statement starts; idle connections close now, busy ones when they come back. Later calls (also ones made
  // while the first is closing) return once the idle connections are closed, and report nothing.
  Status Close();

  // The transaction of this database that ctx carries (see WithTx), else this handle. The reference is valid as
  // long as ctx is.
  DBTX& ForContext(const Context& ctx);
  // ctx without this database's transaction: for work that runs after it has ended (AfterCommit), so that such
  // work uses the handle and no transaction is kept alive by its own commit functions.
  Context WithoutTx(const Context& ctx) const;

  // Waits until what has been committed to the file's WAL is on the disk, taking no lock: SQLite's write lock stays
  // free meanwhile. A writer that commits without waiting for the disk (WithDeferredSync) calls it now and then, so
  // that the next commit that does wait (a caller's answer, a peer's frame) has only its own pages to flush, not all
  // of that writer's since. Nothing to do for a file without a WAL, nor when every deferred commit of the handles
  // sharing this one's Options::log_sync is already synced (by a commit that waited for the disk, or a sync); with
  // `through` (a DeferredCommits() value), when the commits it counts are.
  Status SyncLog(std::optional<uint64_t> through = std::nullopt) const;
  // How many commits that did not wait for the disk have ended on the handles sharing Options::log_sync: read after
  // one's own, it names that commit for SyncLog.
  uint64_t DeferredCommits() const { return options_.log_sync->Deferred(); }

  // ctx marked so that what this handle commits under it does not wait for the disk (Connection::SetDeferredSync):
  // for work that can be done again from what is already durable, as a power cut may lose the last of it. Other
  // handles, on this file too, keep their own level under it.
  Context WithDeferredSync(const Context& ctx) const;

 protected:
  Result<Rows> DoQuery(const Context& ctx, std::string_view sql, std::span<const Value> args,
                       size_t max_rows) override;
  Result<ExecResult> DoExec(const Context& ctx, std::string_view sql, std::span<const Value> args) override;

 private:
  friend class Tx;
  friend Context WithTx(const Context& ctx, std::shared_ptr<Tx> tx);
  friend std::shared_ptr<Tx> TxFromContext(const Context& ctx, const Database& db);

  // A connection on loan; gives it back to the pool when destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    std::shared_ptr<Database> db_;
    std::unique_ptr<Connection> conn_;
  };

  Database(std::string path, Options options);
  // A connection at the synchronous level ctx asks for.
  Result<Lease> Acquire(const Context& ctx);
  Result<Lease> AcquireAnyLevel(const Context& ctx);
  // A connection for sql run outside a transaction; when sql writes, `turn` holds this statement's turn at the
  // write lock.
  Result<Lease> AcquireFor(const Context& ctx, std::string_view sql, WriteQueue::Turn& turn);
  Result<WriteQueue::Turn> TakeTurn(const Context& ctx);
  void Release(std::unique_ptr<Connection> conn);

  const std::string path_;
  const Options options_;
  // Identity of the transaction value in a Context: one key per database, so a transaction of another handle in
  // the same context is never taken for this one.
  const ContextKey<std::shared_ptr<Tx>> tx_key_;
  const ContextKey<bool> deferred_sync_key_;  // likewise one per database
  std::atomic<int> checkpointed_at_{0};       // the log's size at the last checkpoint (Options::checkpoint_pages)

  std::mutex mu_;  // guards idle_, open_, closed_ and idle_closed_
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle + on loan + being opened
  bool closed_ = false;
  std::condition_variable idle_closed_cv_;
  bool idle_closed_ = false;  // the first Close has closed the idle connections
};

}  // namespace base::sqlite
