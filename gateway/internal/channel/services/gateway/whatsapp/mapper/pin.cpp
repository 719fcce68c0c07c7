// Pinning a chat, from app-state sync.
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Turns a synced pin change into one pinned or unpinned event, which differ only in payload type
// and event name.
DomainEvents mapPin(const Input& in, const pellix::events::Pin& ev) {
  // An unset flag reads as false, so without has_pinned() it would pass for an unpin.
  if (!ev.Action || !ev.Action->has_pinned()) return {};
  if (ev.Action->pinned()) {
    return {chatSetting<events::ChannelRemotePinnedPayload>(in, events::RemotePinned, ev.JID, ev.Timestamp)};
  }
  return {chatSetting<events::ChannelRemoteUnpinnedPayload>(in, events::RemoteUnpinned, ev.JID, ev.Timestamp)};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
