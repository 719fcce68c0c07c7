/*
 * Tries the event against each known kind in turn and hands it to that kind's mapper, whose events
 * are returned unchanged. The mappers share one Input, built anew for each call, so nothing is
 * carried from one event to the next. A new kind needs a mapper declared in mapping.h and a line
 * here, or it falls through to the empty result.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

namespace ev = pellix::events;

DomainEvents MapEvent(std::string_view ownerID, const pellix::store::Device* device, MediaLocator* locator,
                      const pellix::events::Event& event, const base::Uuid& instanceID, const base::Clock& clock) {
  // Holds a view and pointers, not copies: the owner text, device, locator and clock must outlive
  // this call.
  const Input in{.owner = ownerID, .device = device, .locator = locator, .instance = instanceID, .clock = &clock};
  if (auto* e = event.As<ev::Message>()) return mapMessage(in, *e);
  if (auto* e = event.As<ev::Receipt>()) return mapReceipt(in, *e);
  if (auto* e = event.As<ev::Presence>()) return mapPresence(in, *e);
  if (auto* e = event.As<ev::ChatPresence>()) return mapChatPresence(in, *e);
  if (auto* e = event.As<ev::Archive>()) return mapArchive(in, *e);
  if (auto* e = event.As<ev::Pin>()) return mapPin(in, *e);
  if (auto* e = event.As<ev::Mute>()) return mapMute(in, *e);
  if (auto* e = event.As<ev::MarkChatAsRead>()) return mapMarkChatAsRead(in, *e);
  if (auto* e = event.As<ev::Contact>()) return mapContact(in, *e);
  if (auto* e = event.As<ev::PushName>()) return mapPushName(in, *e);
  if (auto* e = event.As<ev::GroupInfo>()) return mapGroupInfo(in, *e);
  if (auto* e = event.As<ev::JoinedGroup>()) return mapJoinedGroup(in, *e);
  if (auto* e = event.As<ev::Picture>()) return mapPicture(in, *e);
  // These kinds are only tested for, as their mappers read nothing from the event. A replaced
  // stream counts as a disconnect.
  if (event.Is<ev::Connected>()) return mapConnected(in);
  if (event.Is<ev::Disconnected>() || event.Is<ev::StreamReplaced>()) return mapDisconnected(in);
  if (auto* e = event.As<ev::LoggedOut>()) return mapLoggedOut(in, *e);
  if (auto* e = event.As<ev::AppStateSyncComplete>()) return mapAppStateSyncComplete(in, *e);
  if (auto* e = event.As<ev::HistorySync>()) return mapHistorySync(in, *e);
  return {};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
