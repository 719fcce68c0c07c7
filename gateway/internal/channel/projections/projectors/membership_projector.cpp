/*
 * Applies membership events to the group-member rows behind the remote projection repository.
 * Handle picks a branch by event name, decodes the payload into that event's type and makes one
 * repository call keyed by channel, group and member. A decoding or repository failure goes back
 * to the caller as a failed status, while an event of another name is accepted and changes
 * nothing.
 */
#include "gateway/internal/channel/projections/projectors/membership_projector.h"

#include <utility>

#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/names.h"

namespace tolm::gateway::channel::projectors {

using core::UnmarshalDomainEvent;

MembershipProjector::MembershipProjector(std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                                         base::log::Logger logger)
    : repo_(std::move(repo)), log_(std::move(logger)) {}

std::shared_ptr<MembershipProjector> NewMembershipProjector(
    std::shared_ptr<repositories::RemoteProjectionRepository> repo, base::log::Logger logger) {
  return std::make_shared<MembershipProjector>(std::move(repo), std::move(logger));
}

// Keep in step with the branches in Handle: a name listed here without a branch there would be
// reported as handled with nothing written.
std::vector<std::string> MembershipProjector::EventNames() const {
  return {events::MembershipAdded, events::MembershipRemoved};
}

// Opens no unit of work, since an event leads to a single write and there is nothing else to
// commit with it.
base::Status MembershipProjector::Handle(const base::Context& ctx, const core::DomainEventI& event) {
  const std::string name = event.GetEventName();
  if (name == events::MembershipAdded) {
    auto ev = UnmarshalDomainEvent<contracts::ChannelMembershipAddedPayload>(event);
    if (!ev) return base::Fail(ev.error());
    const auto& p = ev->Payload;
    auto s = repo_->AddMember(ctx, p.ChannelID.String(), p.GroupID,
                              {.MemberID = p.MemberID, .IsAdmin = p.IsAdmin, .JoinedAt = p.JoinedAt});
    if (!s) {
      // Logging does not absorb the failure: the same status is returned below, so the caller
      // still learns that the row was not written.
      log_.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn),
               "failed to add member on membership_added", {{"channelId", p.ChannelID.String()},
                                                             {"groupId", p.GroupID},
                                                             {"memberId", p.MemberID},
                                                             {"error", s.error()}});
    }
    return s;
  }
  if (name == events::MembershipRemoved) {
    auto ev = UnmarshalDomainEvent<contracts::ChannelMembershipRemovedPayload>(event);
    if (!ev) return base::Fail(ev.error());
    const auto& p = ev->Payload;
    // The three ids are enough to find the row; the admin flag and join time matter only when
    // adding.
    auto s = repo_->RemoveMember(ctx, p.ChannelID.String(), p.GroupID, p.MemberID);
    if (!s) {
      log_.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn),
               "failed to remove member on membership_removed", {{"channelId", p.ChannelID.String()},
                                                                  {"groupId", p.GroupID},
                                                                  {"memberId", p.MemberID},
                                                                  {"error", s.error()}});
    }
    return s;
  }
  return base::Ok();
}

}  // namespace tolm::gateway::channel::projectors
