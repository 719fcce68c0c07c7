// Archiving a chat, from app-state sync.
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Settings replayed by a full sync map the same as live changes.
DomainEvents mapArchive(const Input& in, const pellix::events::Archive& ev) {
  if (!ev.Action || !ev.Action->has_archived()) return {};
  if (ev.Action->archived()) {
    return {chatSetting<events::ChannelRemoteArchivedPayload>(in, events::RemoteArchived, ev.JID, ev.Timestamp)};
  }
  return {chatSetting<events::ChannelRemoteUnarchivedPayload>(in, events::RemoteUnarchived, ev.JID, ev.Timestamp)};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
