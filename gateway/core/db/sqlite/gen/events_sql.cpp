/*
 * Appends an event to shared_events through db_; a repeated id changes nothing and still returns
 * Ok, so a caller can't tell a duplicate from a new row.
 */
#include "gateway/core/db/sqlite/gen/db.h"

namespace tolm::gateway::core::sqlite::gen {

const std::string_view kInsertEvent =
    "-- name: InsertEvent :exec\n"
    "INSERT INTO shared_events (id, name, entity_id, owner_id, payload, source, occurred_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(id) DO NOTHING\n";

base::Status Queries::InsertEvent(const base::Context& ctx, const InsertEventParams& arg) const {
  // Arguments bind by position to ?1 through ?7, so their order must follow the column list.
  auto r = db_->Exec(ctx, kInsertEvent, arg.ID, arg.Name, arg.EntityID, arg.OwnerID, arg.Payload, arg.Source,
                     arg.OccurredAt);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tolm::gateway::core::sqlite::gen
