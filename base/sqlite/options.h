// How a database handle opens and configures its connections.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  // Called with the text of every statement as it starts running (SQLite's statement trace), after the settings
  // above are applied. Runs on the thread that runs the statement; for tests and diagnostics.
  std::function<void(std::string_view sql)> trace{};
  int max_open = 0;  // connections open at once; 0 = no limit
  int max_idle = 2;  // connections kept open while unused
};

}  // namespace base::sqlite
