// The own account joined or created a group.
#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

// The group's other participants are not reported here.
DomainEvents mapJoinedGroup(const Input& in, const pellix::events::JoinedGroup& ev) {
  // Read once, so that the group's observed time and the membership's joined time are equal. The
  // envelopes read the clock again in Build.
  const base::Time now = in.Now();
  const pellix::types::GroupInfo& info = ev;
  const std::string group = info.JID.String();
  DomainEvents out;
  events::ChannelRemoteUpdatedPayload p{.ChannelID = in.instance,
                                        .RemoteID = group,
                                        .Type = contracts::RemoteTypeGroup,
                                        .Name = static_cast<const pellix::types::GroupName&>(info).Name,
                                        .Description = std::nullopt,
                                        .ObservedAt = now,
                                        .OwnerID = in.Owner()};
  // Pushed first, so the group's update is saved ahead of the membership that names the group. It
  // goes out even when the name is empty.
  out.push_back(Build(in, events::RemoteUpdated, std::move(p)));
  // Without a device, or before the device has an id, the member can't be named, and the group's
  // update is returned alone.
  const std::optional<pellix::types::JID> own_id = in.device != nullptr ? in.device->GetID() : std::nullopt;
  if (!own_id) return out;
  const std::string own = resolvePN(in.device, *own_id).ToNonAD().String();
  if (own.empty()) return out;
  // The joined time is the time of handling, not one taken from the event.
  contracts::ChannelMembershipAddedPayload m{.ChannelID = in.instance,
                                             .GroupID = group,
                                             .MemberID = own,
                                             .IsAdmin = false,
                                             .JoinedAt = now,
                                             .OwnerID = in.Owner()};
  out.push_back(Build(in, events::MembershipAdded, std::move(m)));
  return out;
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
