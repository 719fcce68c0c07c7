// How a database handle opens and configures its connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/log_sync.h"
#include "base/sqlite/write_queue.h"

namespace base::sqlite {

// The statement Begin issues: BEGIN DEFERRED, BEGIN IMMEDIATE (takes the write lock at once) or BEGIN EXCLUSIVE.
enum class BeginMode { kDeferred, kImmediate, kExclusive };

// Settings applied to every connection the pool opens, each time it opens one. They come from code, never from
// outside input: pragma texts are put into SQL as they are.
struct Options {
  std::optional<std::string> journal_mode{};  // e.g. "WAL"; unset leaves the file's mode alone
  std::chrono::milliseconds busy_timeout{0};  // how long a statement waits for another connection's lock
  std::optional<bool> foreign_keys{};         // unset keeps SQLite's default (off)
  std::vector<std::string> pragmas{};         // further settings, each run as "PRAGMA <text>"
  BeginMode begin_mode = BeginMode::kDeferred;
  // In WAL mode: how many pages the log grows between two copies of it into the file (PASSIVE checkpoints) made by
  // a commit under Database::WithDeferredSync; any other commit copies only after four times as many, so a file
  // with no such writer still has its log copied. 0 keeps SQLite's rule, a copy in every commit that leaves the log
  // at 1,000 pages or more: when writers follow each other closely the log is never wholly copied at a moment
  // nobody reads it, so it never starts over, and then every commit copies again, each copy sorting the whole log.
  int checkpoint_pages = 0;
  // Called with the text of every statement as it starts running (SQLite's statement trace), after the settings
  // above are applied. Runs on the thread that runs the statement; for tests and diagnostics.
  std::function<void(std::string_view sql)> trace{};
  // In WAL mode: what this file's writers have committed without waiting for the disk and what of it is synced
  // since. Handles of the same file that share one skip a sync of the log (Database::SyncLog) that a commit of
  // either has already made; unset, a handle keeps its own.
  std::shared_ptr<LogSync> log_sync{};
  // The line in which this file's writers in this process take their turns at SQLite's write lock (see
  // write_queue.h): transactions begun IMMEDIATE or EXCLUSIVE and single statements that write outside a
  // transaction. Handles of the same file share one, so that they queue with each other too; unset, a handle keeps
  // its own. The busy time-out bounds a wait in it as well: a turn that has not changed hands for that long fails
  // its waiters with SQLite's busy error.
  std::shared_ptr<WriteQueue> write_queue{};
  int max_open = 0;  // connections open at once; 0 = no limit
  int max_idle = 2;  // connections kept open while unused
};

}  // namespace base::sqlite
