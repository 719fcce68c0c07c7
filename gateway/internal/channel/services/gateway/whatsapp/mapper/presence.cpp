// Online state of a contact.
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Turns a contact's online state into one presence event stamped with the mapper's clock, or into
// nothing when the sender has no server.
DomainEvents mapPresence(const Input& in, const pellix::events::Presence& ev) {
  if (ev.From.Server.empty()) return {};
  // LastSeen is cut to whole seconds, and a zero time becomes nullopt rather than a number that
  // readers would take for a real moment.
  contracts::ChannelPresenceUpdatedPayload p{
      .ChannelID = in.instance,
      .RemoteID = addressText(in, ev.From),
      .Unavailable = ev.Unavailable,
      .LastSeen = ev.LastSeen.IsZero() ? std::nullopt : std::optional<int64_t>(ev.LastSeen.Unix()),
      .ObservedAt = in.Now(),
      .OwnerID = in.Owner()};
  return {Build(in, events::PresenceUpdated, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
