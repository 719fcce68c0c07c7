#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

namespace ev = pellix::events;

DomainEvents MapEvent(std::string_view ownerID, const pellix::store::Device* device, MediaLocator* locator,
                      const pellix::events::Event& event, const base::Uuid& instanceID, const base::Clock& clock) {
  const Input in{.owner = ownerID, .device = device, .locator = locator, .instance = instanceID, .clock = &clock};
  if (event.Is<ev::Connected>()) return mapConnected(in);
  if (event.Is<ev::Disconnected>() || event.Is<ev::StreamReplaced>()) return mapDisconnected(in);
  if (auto* e = event.As<ev::LoggedOut>()) return mapLoggedOut(in, *e);
  if (auto* e = event.As<ev::AppStateSyncComplete>()) return mapAppStateSyncComplete(in, *e);
  return {};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
