// The channel service's handlers of stored domain events: the stored status follows the gateway's connection, the
// sync events are derived once per source event, and the integration events for the daemon are published.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "gateway/core/types/events/integration_event.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/core/services/mediator/external_mediator.h"
#include "gateway/core/services/mediator/internal_mediator.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/handlers/absent_channels.h"
#include "gateway/internal/channel/handlers/derived_event_id.h"
#include "gateway/internal/channel/projections/projectors/snapshot_projector.h"
#include "gateway/internal/channel/repositories/channel_repository.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/channel/services/pool/pool.h"

namespace tolm::gateway::channel::handlers {

using core::DomainEventI;
using core::mediator::DomainEventHandler;
using core::mediator::ExternalMediator;
using core::mediator::HandlerCommit;
using core::unitofwork::UnitOfWork;
using pool::ChannelPool;
using repositories::ChannelRepository;
using repositories::DomainEventRepository;

// Log only: "instance created" / "instance deleted".
class ChannelCreatedHandler final : public DomainEventHandler {
 public:
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }
};

class ChannelDeletedHandler final : public DomainEventHandler {
 public:
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }
};

// Stores the channel CONNECTED with the live instance's account address (the stored one when it is not pooled),
// then publishes "integration.channel.connected". A failed publish is returned, so the outbox tries the whole
// event again rather than losing the daemon's notice.
class ChannelConnectedHandler final : public DomainEventHandler {
 public:
  ChannelConnectedHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<ChannelPool> pool,
                          std::shared_ptr<ExternalMediator> externalMediator, std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), pool_(std::move(pool)), externalMediator_(std::move(externalMediator)),
        uow_(std::move(uow)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  // Reads the live instance's account address from the client's store.
  HandlerCommit Commit() const override { return HandlerCommit::kOwn; }

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ChannelPool> pool_;
  std::shared_ptr<ExternalMediator> externalMediator_;
  std::shared_ptr<UnitOfWork> uow_;
};

// Stores the channel DISCONNECTED, then publishes; a logout is stored the same way under its own integration name.
class ChannelDisconnectedHandler final : public DomainEventHandler {
 public:
  ChannelDisconnectedHandler(std::shared_ptr<ChannelRepository> repo,
                             std::shared_ptr<ExternalMediator> externalMediator, std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), externalMediator_(std::move(externalMediator)), uow_(std::move(uow)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ExternalMediator> externalMediator_;
  std::shared_ptr<UnitOfWork> uow_;
};

class ChannelLoggedOutHandler final : public DomainEventHandler {
 public:
  ChannelLoggedOutHandler(std::shared_ptr<ChannelRepository> repo, std::shared_ptr<ExternalMediator> externalMediator,
                          std::shared_ptr<UnitOfWork> uow)
      : repo_(std::move(repo)), externalMediator_(std::move(externalMediator)), uow_(std::move(uow)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }

 private:
  std::shared_ptr<ChannelRepository> repo_;
  std::shared_ptr<ExternalMediator> externalMediator_;
  std::shared_ptr<UnitOfWork> uow_;
};

// Publishes an incoming message as "integration.channel_message.received", its group flag from the live instance.
class MessageReceivedHandler final : public DomainEventHandler {
 public:
  MessageReceivedHandler(std::shared_ptr<ExternalMediator> externalMediator, std::shared_ptr<ChannelPool> pool)
      : externalMediator_(std::move(externalMediator)), pool_(std::move(pool)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }

 private:
  std::shared_ptr<ExternalMediator> externalMediator_;
  std::shared_ptr<ChannelPool> pool_;
  AbsentChannels absent_;
};

// Publishes an own sent message under the same integration name with fromMe true.
class MessageSentHandler final : public DomainEventHandler {
 public:
  MessageSentHandler(std::shared_ptr<ExternalMediator> externalMediator, std::shared_ptr<ChannelPool> pool)
      : externalMediator_(std::move(externalMediator)), pool_(std::move(pool)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }

 private:
  std::shared_ptr<ExternalMediator> externalMediator_;
  std::shared_ptr<ChannelPool> pool_;
  AbsentChannels absent_;
};

// The derived sync events, stored under derived identifiers.
class SyncStartedHandler final : public DomainEventHandler {
 public:
  explicit SyncStartedHandler(std::shared_ptr<DomainEventRepository> domainEventRepo)
      : domainEventRepo_(std::move(domainEventRepo)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }

 private:
  std::shared_ptr<DomainEventRepository> domainEventRepo_;
};

class SyncProgressHandler final : public DomainEventHandler {
 public:
  explicit SyncProgressHandler(std::shared_ptr<DomainEventRepository> domainEventRepo)
      : domainEventRepo_(std::move(domainEventRepo)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }

 private:
  std::shared_ptr<DomainEventRepository> domainEventRepo_;
};

class SyncCompletedHandler final : public DomainEventHandler {
 public:
  explicit SyncCompletedHandler(std::shared_ptr<DomainEventRepository> domainEventRepo)
      : domainEventRepo_(std::move(domainEventRepo)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }

 private:
  std::shared_ptr<DomainEventRepository> domainEventRepo_;
};

// Runs the contact snapshot and records its summary as "channel.remotes_synced".
class RemoteSnapshotSyncedHandler final : public DomainEventHandler {
 public:
  RemoteSnapshotSyncedHandler(std::shared_ptr<projectors::RemoteSnapshotProjector> projector,
                              std::shared_ptr<DomainEventRepository> domainEventRepo)
      : projector_(std::move(projector)), domainEventRepo_(std::move(domainEventRepo)) {}
  std::string EventName() const override;
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override;
  // Streams the snapshot from the client (its store and the network).
  HandlerCommit Commit() const override { return HandlerCommit::kOwn; }

 private:
  std::shared_ptr<projectors::RemoteSnapshotProjector> projector_;
  std::shared_ptr<DomainEventRepository> domainEventRepo_;
};

// The fifteen handlers that pass a domain event's payload to the daemon unchanged. `Payload` is the record read and
// published; the log keys of a failed publish are taken from it by name.
template <class Payload>
struct RepublishRoute {
  const char* source;
  const char* integration;
  const char* failure;
  // The attributes of the failure line, in order.
  std::vector<base::log::Attr> (*logAttrs)(const Payload&, const base::Error&);
};

template <class Payload>
class RepublishHandler final : public DomainEventHandler {
 public:
  RepublishHandler(RepublishRoute<Payload> route, std::shared_ptr<ExternalMediator> externalMediator)
      : route_(route), externalMediator_(std::move(externalMediator)) {}
  std::string EventName() const override { return route_.source; }
  HandlerCommit Commit() const override { return HandlerCommit::kWithRow; }
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override {
    auto typed = core::UnmarshalDomainEvent<Payload>(event);
    if (!typed) return base::Fail(typed.error());
    auto out = derivedIntegrationEvent(event, route_.integration, core::OwnerID(event.GetOwnerID()), typed->Payload);
    if (base::Status s = externalMediator_->Publish(ctx, out); !s) {
      base::log::Default().Log(base::log::Level::kError, route_.failure, route_.logAttrs(typed->Payload, s.error()));
      return s;
    }
    return base::Ok();
  }

 private:
  RepublishRoute<Payload> route_;
  std::shared_ptr<ExternalMediator> externalMediator_;
};

}  // namespace tolm::gateway::channel::handlers
