/*
 * Turns the embedded SQL files into a table of steps keyed by starting version, then uses it to
 * move a database to the latest version. The table is built once, on first use. Upgrade reads the
 * stored version, refuses a schema this program can't work with, and runs each step in its own
 * transaction together with the new version row. A failure therefore leaves the last completed
 * version in place, and the next call resumes from there.
 */
#include "pellix/store/sqlstore/upgrades.h"

#include <fmt/format.h>

#include "base/sqlite/tx.h"
#include "base/strconv.h"

namespace pellix::sqlstore {
namespace {

base::Error BadHeader(std::string_view line) {
  return base::Error::New(fmt::format("invalid upgrade header {}", base::Quote(line)));
}

// "vN" at the front of text: the number, and text moved past it.
base::Result<int> TakeVersion(std::string_view& text) {
  if (!text.starts_with("v")) return base::Fail(base::Error::New("expected a version"));
  size_t end = 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  auto n = base::ParseInt64(text.substr(1, end - 1));
  if (!n) return base::Fail(n.error());
  // Reached only on success, so a failed parse leaves text where it was.
  text.remove_prefix(end);
  return static_cast<int>(*n);
}

}  // namespace

base::Result<UpgradeStep> ParseUpgradeStep(std::string_view file_text) {
  const std::string_view line = file_text.substr(0, file_text.find('\n'));
  std::string_view rest = line;
  if (!rest.starts_with("-- ")) return base::Fail(BadHeader(line));
  rest.remove_prefix(3);
  UpgradeStep step;
  auto first = TakeVersion(rest);
  if (!first) return base::Fail(BadHeader(line));
  step.to = *first;
  // A single version means one step up: "-- v3: ..." gives from 2 and to 3. The arrow form below
  // replaces both.
  step.from = *first - 1;
  if (rest.starts_with(" -> ")) {
    rest.remove_prefix(4);
    auto to = TakeVersion(rest);
    if (!to) return base::Fail(BadHeader(line));
    step.from = *first;
    step.to = *to;
  }
  // Without a compat clause, the step shuts out programs whose latest version is below its target.
  step.compat = step.to;
  if (rest.starts_with(" (compatible with ")) {
    rest.remove_prefix(18);
    auto compat = TakeVersion(rest);
    if (!compat || !rest.starts_with("+)")) return base::Fail(BadHeader(line));
    rest.remove_prefix(2);
    step.compat = *compat;
  }
  if (!rest.starts_with(": ")) return base::Fail(BadHeader(line));
  step.description = std::string(rest.substr(2));
  // The header stays in, since "--" makes it an SQL comment.
  step.sql = std::string(file_text);
  return step;
}

const UpgradeTable& Upgrades() {
  static const UpgradeTable table = [] {
    UpgradeTable t;
    for (const EmbeddedFile& file : EmbeddedUpgradeFiles()) {
      auto step = ParseUpgradeStep(file.text);
      // The files are part of the program; a bad header is a build mistake, caught by the first test run.
      if (!step) throw std::logic_error(std::string(file.name) + ": " + step.error().Text());
      // Counts from the start version, not the target: a v0 -> v16 file raises latest only to 1, a
      // file starting at 16 raises it to 17.
      t.latest = std::max(t.latest, step->from + 1);
      t.steps.emplace(step->from, std::move(*step));
    }
    return t;
  }();
  return table;
}

base::Status Upgrade(base::sqlite::Database& db, const base::Context& ctx, const UpgradeTable& table) {
  // Checked before any write, so a refused database stays unchanged.
  auto fk = db.QueryRow(ctx, "PRAGMA foreign_keys");
  if (!fk) return base::Fail(base::Error::Wrap("failed to check if foreign keys are enabled", fk.error()));
  auto enabled = fk->GetBool(0);
  if (!enabled) return base::Fail(base::Error::Wrap("failed to check if foreign keys are enabled", enabled.error()));
  if (!*enabled) return base::Fail(base::Error::New("foreign keys are not enabled"));

  auto columns = db.Query(ctx, "SELECT name FROM pragma_table_info('pellix_version')");
  if (!columns) return base::Fail(columns.error());
  // SQLite lists no columns for a table that doesn't exist.
  if (columns->empty()) {
    if (auto s = db.Exec(ctx, "CREATE TABLE IF NOT EXISTS pellix_version (version INTEGER, compat INTEGER)"); !s) {
      return base::Fail(s.error());
    }
  } else {
    bool has_compat = false;
    for (const auto& row : *columns) has_compat = has_compat || row.GetText(0).value_or("") == "compat";
    if (!has_compat) {
      // Existing rows get NULL here, which is read below as 0.
      if (auto s = db.Exec(ctx, "ALTER TABLE pellix_version ADD COLUMN compat INTEGER"); !s) return base::Fail(s.error());
    }
  }

  int version = 0;
  int compat = 0;
  auto row = db.QueryRow(ctx, "SELECT version, compat FROM pellix_version LIMIT 1");
  if (row) {
    version = static_cast<int>(row->GetNullInt64(0).value_or(std::nullopt).value_or(0));
    compat = static_cast<int>(row->GetNullInt64(1).value_or(std::nullopt).value_or(0));
  } else if (!row.error().Is(base::sqlite::kNoRows)) {
    return base::Fail(row.error());
  }
  // A row from before the compat column counts as compatible only with its own version.
  if (compat == 0) compat = version;
  // Compares compat, not version: with latest 17, a v18 database with compat 8 is accepted and the
  // loop below doesn't run.
  if (table.latest < compat) {
    return base::Fail(base::Error::New(
        fmt::format("unsupported database schema version: currently on v{} (compatible down to v{}), latest known: v{}",
                    version, compat, table.latest)));
  }

  while (version < table.latest) {
    auto it = table.steps.find(version);
    if (it == table.steps.end()) {
      // No step starts here, so move on to the next version that has one; the stored row changes
      // only when a step runs.
      ++version;
      continue;
    }
    const UpgradeStep& step = it->second;
    auto s = base::sqlite::RunInTx(db, ctx, [&](const base::Context& tx_ctx) -> base::Status {
      auto& tx = db.ForContext(tx_ctx);
      if (auto r = tx.Exec(tx_ctx, step.sql); !r) return base::Fail(r.error());
      // Delete and insert leave exactly one row, whether or not there was one before.
      if (auto r = tx.Exec(tx_ctx, "DELETE FROM pellix_version"); !r) return base::Fail(r.error());
      if (auto r = tx.Exec(tx_ctx, "INSERT INTO pellix_version (version, compat) VALUES (?1, ?2)", step.to, step.compat);
          !r) {
        return base::Fail(r.error());
      }
      return base::Ok();
    });
    if (!s) {
      return base::Fail(
          base::Error::WithCause(fmt::format("failed to run upgrade v{}->v{}: {}", step.from, step.to, s.error().Text()),
                                 s.error()));
    }
    version = step.to;
  }
  return base::Ok();
}

}  // namespace pellix::sqlstore
