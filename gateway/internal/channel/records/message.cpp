/*
 * Changes a message in memory: both receipts go through one helper that guards their order, while
 * edits and deletion simply overwrite.
 */
#include "gateway/internal/channel/records/message.h"

#include <utility>

namespace tolm::gateway::channel::records {

namespace {
// With 5 stored, 3 or 5 changes nothing and 7 replaces it.
void moveForward(std::optional<base::Time>& stored, base::Time at) {
  if (!stored || at.After(*stored)) stored = at;
}
}  // namespace

void Message::ApplyDelivered(base::Time at) { moveForward(DeliveredAt, at); }
void Message::ApplySeen(base::Time at) { moveForward(SeenAt, at); }

void Message::ApplyEdited(base::json::RawJson newContent, base::Time at) {
  Content = std::move(newContent);
  EditedAt = at;
}

void Message::ApplySoftDelete(base::Time at) { DeletedAt = at; }

}  // namespace tolm::gateway::channel::records
