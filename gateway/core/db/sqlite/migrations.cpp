#include "gateway/core/db/sqlite/migrations.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/sqlite/tx.h"

namespace tolm::gateway::core::sqlite {
namespace {

using base::Error;
using base::Fail;

constexpr std::chrono::milliseconds kSlowMigration{5000};

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// The first n characters (UTF-8 sequences, a stray byte counting as one) of s, as a precision does for %q.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

Error Wrapf(std::string prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

// The ledger is created under the write lock taken up front: as a plain statement it would start as a reader,
// and a reader that must turn writer after another process wrote fails at once with SQLITE_BUSY instead of
// waiting out the busy time-out, so two programs starting together could not both get past this step.
base::Status createLedger(const base::Context& ctx, base::sqlite::Database& db) {
  return base::sqlite::RunInTx(db, ctx, [&db](const base::Context& tx_ctx) -> base::Status {
    auto r = db.ForContext(tx_ctx).Exec(tx_ctx,
                                        "CREATE TABLE IF NOT EXISTS _sqlite_migrations (name TEXT PRIMARY KEY NOT "
                                        "NULL, applied_at INTEGER NOT NULL)");
    if (!r) return Fail(r.error());
    return base::Ok();
  });
}

base::Status applyAll(const base::Context& ctx, base::sqlite::Database& db, const MigrationOptions& options) {
  if (auto st = createLedger(ctx, db); !st) {
    return Fail(Wrapf("sqlite store: create migrations ledger", st.error()));
  }

  std::vector<const base::EmbeddedFile*> files;
  for (const auto& f : options.files) {
    if (f.name.size() >= 4 && f.name.ends_with(".sql")) files.push_back(&f);
  }
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->name < b->name; });

  for (const auto* file : files) {
    auto applied = migrationApplied(ctx, db, file->name);
    if (!applied) {
      return Fail(Wrapf(fmt::format("sqlite store: check migration {}", base::Quote(file->name)), applied.error()));
    }
    if (*applied) continue;
    const auto started = options.clock->Steady();
    if (auto st = applyOne(ctx, db, *file); !st) return st;
    const auto elapsed = options.clock->Steady() - started;
    if (elapsed > kSlowMigration) {
      options.logger.Warn("sqlite store: migration waited on another writer past the regime busy_timeout",
                          {{"migration", file->name},
                           {"elapsed", base::FormatDuration(elapsed)},
                           {"busyTimeout", kMigrationBusyTimeout}});
    }
  }
  return base::Ok();
}

}  // namespace

base::sqlite::Options ConnectionSettings(std::chrono::milliseconds busy_timeout) {
  base::sqlite::Options o;
  o.journal_mode = "WAL";
  o.busy_timeout = busy_timeout;
  o.begin_mode = base::sqlite::BeginMode::kImmediate;
  // Bulk writes over randomly keyed indexes (history batches) reread and rewrite the same pages many times with
  // SQLite's default 2 MiB cache. Pages are taken as they are needed, so a connection that never does such work
  // stays small.
  o.pragmas.push_back("cache_size = -65536");
  // The intake, the senders and the outbox dispatcher commit back to back: the log is copied into the file by the
  // dispatcher's commits, not by one that a peer or a caller waits for. Every 250 pages rather than SQLite's 1,000:
  // a copy is then about a megabyte, which a sender's sync may have to queue behind (at 1,000 sends were slower).
  o.checkpoint_pages = 250;
  // Every connection that comes back is kept: opening one reads the schema again, and under concurrent requests
  // the pool would otherwise open and close one per statement. No cap on open connections: a task that holds a
  // transaction and asks for another connection must never wait for itself.
  o.max_idle = 512;
  return o;
}

std::vector<std::string_view> splitStatements(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(kStatementBreakpoint);
    std::string_view piece = Trim(text.substr(0, at));
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kStatementBreakpoint.size());
  }
  return out;
}

base::Result<bool> migrationApplied(const base::Context& ctx, base::sqlite::DBTX& db, std::string_view name) {
  auto row = db.QueryRow(ctx, "SELECT 1 FROM _sqlite_migrations WHERE name = ?", name);
  if (row) return true;
  if (row.error().Is(base::sqlite::kNoRows)) return false;
  return Fail(row.error());
}

base::Status applyOne(const base::Context& ctx, base::sqlite::Database& db, const base::EmbeddedFile& file) {
  const std::string quoted = base::Quote(file.name);
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Wrapf(fmt::format("sqlite store: begin tx for {}", quoted), tx.error()));
  // Dropped without commit on every failure below: the file and its ledger row go in together or not at all.
  base::sqlite::Tx& t = **tx;

  auto again = migrationApplied(ctx, t, file.name);
  if (!again) return Fail(Wrapf(fmt::format("sqlite store: re-check migration {}", quoted), again.error()));
  if (*again) {
    if (auto st = t.Commit(); !st) {
      return Fail(Wrapf(fmt::format("sqlite store: commit skip of migration {}", quoted), st.error()));
    }
    return base::Ok();
  }

  for (std::string_view statement : splitStatements(file.content)) {
    if (auto st = t.Exec(ctx, statement); !st) {
      return Fail(Wrapf(fmt::format("sqlite store: apply migration {} statement {}", quoted,
                                    base::Quote(FirstChars(statement, 60))),
                        st.error()));
    }
  }
  if (auto st = t.Exec(ctx, "INSERT INTO _sqlite_migrations (name, applied_at) VALUES (?, ?)", file.name,
                       base::Millis(base::Time::Now()));
      !st) {
    return Fail(Wrapf(fmt::format("sqlite store: record migration {}", quoted), st.error()));
  }
  if (auto st = t.Commit(); !st) {
    return Fail(Wrapf(fmt::format("sqlite store: commit migration {}", quoted), st.error()));
  }
  return base::Ok();
}

base::Status ApplyMigrations(const base::Context& ctx, const std::string& path, const MigrationOptions& options) {
  auto db = base::sqlite::Database::Open(path, ConnectionSettings(std::chrono::milliseconds(30000)));
  if (!db) {
    return Fail(Wrapf(fmt::format("sqlite store: open migration handle {}", base::Quote(path)), db.error()));
  }
  base::Status result = applyAll(ctx, **db, options);
  (void)(*db)->Close();
  return result;
}

}  // namespace tolm::gateway::core::sqlite
