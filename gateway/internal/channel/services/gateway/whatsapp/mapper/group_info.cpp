// Changes to a group: its name and members.
#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"

namespace tolm::gateway::channel::whatsapp::mapper {

namespace {

// Joins, promotions and demotions share this payload and differ just in the admin flag. JoinedAt
// is the time of the change being mapped, so for a promotion it is not the time the member first
// joined.
core::repositories::DomainEventPtr added(const Input& in, const std::string& group, const JID& member, bool admin,
                                         const base::Time& now) {
  contracts::ChannelMembershipAddedPayload p{.ChannelID = in.instance,
                                             .GroupID = group,
                                             .MemberID = addressText(in, member),
                                             .IsAdmin = admin,
                                             .JoinedAt = now,
                                             .OwnerID = in.Owner()};
  return Build(in, events::MembershipAdded, std::move(p));
}

}  // namespace

// Promotion and demotion are told as a repeated membership with the new admin flag. Locking, announcement,
// ephemeral, approval-mode, deletion and link changes map to nothing.
DomainEvents mapGroupInfo(const Input& in, const pellix::events::GroupInfo& ev) {
  // Read once, so the events of one change carry the same time.
  const base::Time now = in.Now();
  const std::string group = ev.JID.String();
  DomainEvents out;
  // The name decides whether an update is sent: a topic that changes alone gives no event. When a
  // name is there, a present topic goes along as the description, even when it is "", and an
  // absent one leaves the description unset.
  if (ev.Name) {
    events::ChannelRemoteUpdatedPayload p{
        .ChannelID = in.instance,
        .RemoteID = group,
        .Type = contracts::RemoteTypeGroup,
        .Name = ev.Name->Name,
        .Description = ev.Topic ? std::optional<std::string>(ev.Topic->Topic) : std::nullopt,
        .ObservedAt = now,
        .OwnerID = in.Owner()};
    out.push_back(Build(in, events::RemoteUpdated, std::move(p)));
  }
  // The output order is fixed: group update, joins, leaves, promotions, demotions. A member listed
  // both as joining and as promoted therefore ends with the admin flag set.
  for (const auto& member : ev.Join) out.push_back(added(in, group, member, false, now));
  for (const auto& member : ev.Leave) {
    contracts::ChannelMembershipRemovedPayload p{.ChannelID = in.instance,
                                                 .GroupID = group,
                                                 .MemberID = addressText(in, member),
                                                 .RemovedAt = now,
                                                 .OwnerID = in.Owner()};
    out.push_back(Build(in, events::MembershipRemoved, std::move(p)));
  }
  for (const auto& member : ev.Promote) out.push_back(added(in, group, member, true, now));
  // A demoted member is still in the group, so this is an addition with the flag off, not a
  // removal.
  for (const auto& member : ev.Demote) out.push_back(added(in, group, member, false, now));
  return out;
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
