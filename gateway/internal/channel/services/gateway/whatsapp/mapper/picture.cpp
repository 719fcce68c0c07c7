// Profile and group picture changes.
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Whether the picture was set or removed, its author and id are not passed on: readers fetch the picture anew.
DomainEvents mapPicture(const Input& in, const pellix::events::Picture& ev) {
  if (ev.JID.Server.empty()) return {};
  events::GatewayPictureChangedPayload p{
      .ChannelID = in.instance, .RemoteID = addressText(in, ev.JID), .OwnerID = in.Owner()};
  return {Build(in, events::GatewayPictureChanged, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
