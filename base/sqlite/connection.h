// One SQLite connection, configured on open, running statements under a context that can interrupt them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/dbtx.h"
#include "base/sqlite/log_sync.h"
#include "base/sqlite/options.h"
#include "base/sqlite/rows.h"
#include "base/sqlite/value.h"
#include "base/steady_time.h"

struct sqlite3;

namespace base::sqlite {

// Opened without SQLite's own per-connection mutex (SQLITE_OPEN_NOMUTEX): the pool hands a connection to one user
// at a time and a transaction serialises its own calls, so the mutex would only cost. The one call that comes from
// another thread is sqlite3_interrupt, which SQLite allows while the connection stays open; the done-callback that
// makes it is unregistered (and waited for) before the statement's scope ends.
// A single statement is prepared once per connection and kept (up to kKeptStatements texts, the least recently used
// going first); it is reset as soon as its call ends, so a kept statement never holds a read snapshot open.
class Connection {
 public:
  static constexpr size_t kKeptStatements = 64;

  // checkpointed_at: where a handle's connections keep the log's size, in pages, at their last checkpoint (see
  // Options::checkpoint_pages); it must outlive the connection. Unused when that option is 0 or this is null.
  // log_sync: where a WAL file's commits are counted (see LogSync); it must outlive the connection. Null counts
  // nothing.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const Options& options,
                                                  std::atomic<int>* checkpointed_at = nullptr,
                                                  LogSync* log_sync = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Value> args, size_t max_rows);
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Value> args);
  // A statement without arguments that no context can interrupt (settings, COMMIT, ROLLBACK).
  Status Exec(std::string_view sql);
  // Whether sql may write (a script of several statements counts as writing): run outside a transaction, it then
  // takes the write lock. Prepares and keeps the statement as Query and Exec do.
  Result<bool> Writes(const Context& ctx, std::string_view sql);
  // True while a transaction is open on this connection.
  bool InTransaction() const;
  // Deferred: the commits that follow do not wait for the disk (synchronous = NORMAL), so a power cut can lose the
  // last of them but never the file's integrity or what went before. Only a WAL file defers; otherwise, and when not
  // deferred, the connection keeps the level it was configured with. Called between transactions.
  Status SetDeferredSync(bool deferred);
  Status Close();
  // Prepared statements kept for reuse.
  size_t KeptStatements() const { return kept_.size(); }

 private:
  class InterruptScope;
  class CallScope;
  struct Kept;
  // A commit SQLite began in the running call (its commit hook), told to log_sync_ as the call ends.
  struct Commit {
    uint64_t mark;  // log_sync_->Deferred() before the commit wrote to the log
    bool waits;     // the commit waits for the disk (synchronous FULL or EXTRA, not deferred)
  };
  // The kept statement for a single-statement text, prepared and kept on first use; null when the text is not
  // a single statement (then nothing is kept and the caller prepares it as a script).
  Result<Kept*> KeptFor(const Context& ctx, std::string_view sql);
  void DropKept();
  explicit Connection(sqlite3* db);
  Status Configure(const Options& options, std::atomic<int>* checkpointed_at, LogSync* log_sync);
  void EndCall();
  static int OnProgress(void* self);
  static int OnCommit(void* self);
  static int OnBusy(void* self, int waits);
  // Starts SQLite's count of busy calls at 0, so that the next wait for a lock is timed from its own start.
  void StartWaitsAfresh();
  Result<Row> ReadSetting(std::string_view sql);  // a setting's row, read with a statement that is not kept
  static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
  static int OnTrace(unsigned type, void* self, void* stmt, void* sql);

  sqlite3* db_;
  // Set by the running statement's context when it ends; the progress handler stops the statement on it, which
  // also covers an interrupt that lands just before SQLite starts the statement and clears its own flag.
  std::atomic<bool> interrupted_{false};
  std::function<void(std::string_view)> trace_;
  SteadyDuration busy_timeout_{0};  // how long one statement waits for another connection's lock
  SteadyTime busy_since_;           // when the current wait began (SQLite's count of busy calls was 0)
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Kept>, TextHash, std::equal_to<>> kept_;  // by statement text
  uint64_t uses_ = 0;  // a clock for the least recently used kept statement
  int configured_sync_ = 0;  // the synchronous level after Configure
  bool wal_ = false;         // the file is in WAL mode, where NORMAL keeps it whole through a power cut
  bool deferred_sync_ = false;
  int checkpoint_pages_ = 0;                      // Options::checkpoint_pages
  std::atomic<int>* checkpointed_at_ = nullptr;  // shared with the handle's other connections
  int auto_checkpoint_pages_ = 0;                // SQLite's own rule, kept when checkpoint_pages_ is 0
  LogSync* log_sync_ = nullptr;                  // set in WAL mode; shared with the file's other connections
  std::optional<Commit> commit_;
};

}  // namespace base::sqlite
