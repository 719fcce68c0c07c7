/*
 * Stores outbox rows and tracks which of them are still to be handled. A row goes in without a
 * processed_at, ListUnprocessed returns the rows of one source where that column is null, and
 * MarkProcessed fills it, which takes the row off that list. Both reads pass their rows through
 * one scanner, so their SELECT lists must name the same columns in the same order.
 */
#include "gateway/core/db/sqlite/gen/db.h"

namespace tolm::gateway::core::sqlite::gen {
namespace {

// Reads columns by position, 0 for id up to 9 for created_at: a column added to or moved in either
// SELECT must be changed here too. The first column that can't be read ends the scan with its
// error.
base::Result<OutboxRow> ScanOutboxRow(const base::sqlite::Row& row) {
  OutboxRow out;
  auto fail = [](const base::Error& e) { return base::Fail(e); };
  if (auto v = row.GetText(0); v) out.ID = *v; else return fail(v.error());
  if (auto v = row.GetText(1); v) out.Name = *v; else return fail(v.error());
  if (auto v = row.GetNullText(2); v) out.EntityID = *v; else return fail(v.error());
  if (auto v = row.GetNullText(3); v) out.OwnerID = *v; else return fail(v.error());
  if (auto v = row.GetText(4); v) out.Payload = *v; else return fail(v.error());
  if (auto v = row.GetText(5); v) out.Source = *v; else return fail(v.error());
  if (auto v = row.GetNullInt64(6); v) out.ProcessedAt = *v; else return fail(v.error());
  if (auto v = row.GetInt64(7); v) out.Attempts = *v; else return fail(v.error());
  if (auto v = row.GetNullText(8); v) out.LastError = *v; else return fail(v.error());
  if (auto v = row.GetInt64(9); v) out.CreatedAt = *v; else return fail(v.error());
  return out;
}

}  // namespace

const std::string_view kGetOutboxRow =
    "-- name: GetOutboxRow :one\n"
    "SELECT id, name, entity_id, owner_id, payload, source, processed_at, attempts, last_error, created_at\n"
    "FROM shared_outbox\n"
    "WHERE id = ?1\n";

// processed_at, attempts and last_error are left to the table's defaults. There is no conflict
// clause, so a violated constraint comes back as an error.
const std::string_view kInsertOutboxRow =
    "-- name: InsertOutboxRow :exec\n"
    "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n";

// Rows with equal created_at come in no fixed order. SQLite takes a negative limit as no limit.
const std::string_view kListUnprocessed =
    "-- name: ListUnprocessed :many\n"
    "SELECT id, name, entity_id, owner_id, payload, source, processed_at, attempts, last_error, created_at\n"
    "FROM shared_outbox\n"
    "WHERE source = ?1 AND processed_at IS NULL\n"
    "ORDER BY created_at\n"
    "LIMIT ?2\n";

// An id that matches no row is no error, and marking a row again overwrites its earlier time.
const std::string_view kMarkProcessed =
    "-- name: MarkProcessed :exec\n"
    "UPDATE shared_outbox SET processed_at = ?1 WHERE id = ?2\n";

base::Result<GetOutboxRowRow> Queries::GetOutboxRow(const base::Context& ctx, std::string_view id) const {
  auto row = db_->QueryRow(ctx, kGetOutboxRow, id);
  if (!row) return base::Fail(row.error());
  return ScanOutboxRow(*row);
}

base::Status Queries::InsertOutboxRow(const base::Context& ctx, const InsertOutboxRowParams& arg) const {
  auto r = db_->Exec(ctx, kInsertOutboxRow, arg.ID, arg.Name, arg.EntityID, arg.OwnerID, arg.Payload, arg.Source,
                     arg.CreatedAt);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::vector<ListUnprocessedRow>> Queries::ListUnprocessed(const base::Context& ctx,
                                                                       const ListUnprocessedParams& arg) const {
  auto rows = db_->Query(ctx, kListUnprocessed, arg.Source, arg.Lim);
  if (!rows) return base::Fail(rows.error());
  std::vector<ListUnprocessedRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto scanned = ScanOutboxRow(row);
    // One unreadable row fails the whole call; the rows scanned before it are dropped.
    if (!scanned) return base::Fail(scanned.error());
    out.push_back(std::move(*scanned));
  }
  return out;
}

base::Status Queries::MarkProcessed(const base::Context& ctx, const MarkProcessedParams& arg) const {
  // The time is ?1 and the id ?2, following the SQL and not the usual id-first order.
  auto r = db_->Exec(ctx, kMarkProcessed, arg.ProcessedAt, arg.ID);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tolm::gateway::core::sqlite::gen
