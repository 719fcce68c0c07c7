// Contact names, from app-state sync.
#include "gateway/contracts/enums.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// Builds an update only for a user with a name; an empty name gives no event, so callers need not
// check it first.
DomainEvents userUpdated(const Input& in, const JID& jid, std::string name) {
  if (name.empty()) return {};
  // Resolving comes before the server check, so the check and the RemoteID both use the final
  // address. A LID without a known phone address passes too; a group address does not.
  const JID plain = resolvePN(in.device, jid).ToNonAD();
  if (plain.Server != pellix::types::DefaultUserServer && plain.Server != pellix::types::HiddenUserServer) return {};
  events::ChannelRemoteUpdatedPayload p{.ChannelID = in.instance,
                                        .RemoteID = plain.String(),
                                        .Type = contracts::RemoteTypeUser,
                                        .Name = std::move(name),
                                        .Description = std::nullopt,
                                        .ObservedAt = in.Now(),
                                        .OwnerID = in.Owner()};
  return {Build(in, events::RemoteUpdated, std::move(p))};
}

// The full name wins, and the first name steps in when the full one is absent or empty. Without an
// action the name stays empty and userUpdated returns nothing.
DomainEvents mapContact(const Input& in, const pellix::events::Contact& ev) {
  std::string name;
  if (ev.Action) {
    name = ev.Action->has_fullname() && !ev.Action->fullname().empty() ? ev.Action->fullname()
                                                                       : ev.Action->firstname();
  }
  return userUpdated(in, ev.JID, std::move(name));
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
