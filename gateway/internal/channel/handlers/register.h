// The one place that fixes the order in which handlers and read-model projectors run for each event name.
#pragma once

#include <memory>

#include "gateway/core/services/mediator/external_mediator.h"
#include "gateway/core/services/mediator/internal_mediator.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/projections/projectors/phone_addresses.h"
#include "gateway/internal/channel/projections/projectors/snapshot_projector.h"
#include "gateway/internal/channel/repositories/channel_repository.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/services/pool/pool.h"

namespace tolm::gateway::channel::handlers {

// Builds every handler and projector and registers them with the internal mediator; the snapshot projector it
// builds is returned so that the module can stop its avatar tasks before the store closes.
std::shared_ptr<projectors::RemoteSnapshotProjector> registerDomainEventHandlers(
    core::mediator::InternalMediator& internalMediator,
    std::shared_ptr<core::mediator::ExternalMediator> externalMediator,
    std::shared_ptr<repositories::ChannelRepository> channelRepo, std::shared_ptr<pool::ChannelPool> pool,
    std::shared_ptr<repositories::DomainEventRepository> domainEventRepo,
    std::shared_ptr<core::unitofwork::UnitOfWork> uow,
    std::shared_ptr<repositories::RemoteProjectionRepository> remoteRepo,
    std::shared_ptr<repositories::MessageProjectionRepository> messageRepo,
    std::shared_ptr<projectors::PhoneAddresses> phones);

}  // namespace tolm::gateway::channel::handlers
