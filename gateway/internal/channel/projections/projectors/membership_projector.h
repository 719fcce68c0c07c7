// Keeps gateway_remote_memberships in step with the membership events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "gateway/internal/channel/projections/projectors/projector.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"

namespace tolm::gateway::channel::projectors {

// Group members in gateway_remote_memberships; single upserts and deletes, safe to repeat.
class MembershipProjector final : public MultiEventProjector {
 public:
  // The default argument is evaluated at the call, so a projector built without a logger takes
  // what Default() returns at that moment.
  explicit MembershipProjector(std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                               base::log::Logger logger = base::log::Default());

  std::vector<std::string> EventNames() const override;
  // Returns Ok for an event it has no branch for, and a failed status when the payload cannot be
  // decoded or the write fails.
  base::Status Handle(const base::Context& ctx, const core::DomainEventI& event) override;

 private:
  // Must not be null: Handle dereferences it without a check.
  std::shared_ptr<repositories::RemoteProjectionRepository> repo_;
  base::log::Logger log_;
};

std::shared_ptr<MembershipProjector> NewMembershipProjector(
    std::shared_ptr<repositories::RemoteProjectionRepository> repo, base::log::Logger logger = base::log::Default());

}  // namespace tolm::gateway::channel::projectors
