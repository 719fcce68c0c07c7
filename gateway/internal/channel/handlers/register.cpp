/*
 * Wires the channel service's domain events to the code that reacts to them. Handlers with logic
 * of their own are registered first, mixed with republish routes that pass an internal event on to
 * the external mediator under its integration name. The read model's projectors follow, wrapped so
 * that the mediator can take them, and the snapshot handler comes last. The handlers share the
 * repositories, the pool and the unit of work handed in by the caller, so the sequence of calls is
 * the main thing this code decides.
 */
#include "gateway/internal/channel/handlers/register.h"

#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/handlers/handlers.h"
#include "gateway/internal/channel/handlers/integration_names.h"
#include "gateway/internal/channel/projections/projectors/membership_projector.h"
#include "gateway/internal/channel/projections/projectors/message_projector.h"
#include "gateway/internal/channel/projections/projectors/remote_projector.h"

namespace tolm::gateway::channel::handlers {

namespace {

using base::log::Attr;
using Attrs = std::vector<Attr>;

// A projector's per-name handler as the internal mediator takes it.
class projectorHandler final : public DomainEventHandler {
 public:
  // Takes the handler by value and moves it in, so the wrapper owns its own copy for as long as
  // the mediator holds the wrapper.
  explicit projectorHandler(projectors::namedHandler h) : h_(std::move(h)) {}
  std::string EventName() const override { return h_.EventName(); }
  base::Status Handle(const base::Context& ctx, const DomainEventI& event) override { return h_.Handle(ctx, event); }
  // The read model's projectors write only the gateway's tables, through its own handle.
  core::mediator::HandlerCommit Commit() const override { return core::mediator::HandlerCommit::kWithRow; }

 private:
  // Supplies both the event name and the handling, so the name the wrapper is registered under
  // cannot differ from the one the projector gave.
  projectors::namedHandler h_;
};

// The object RegisterReadModel registers through. It lets the projectors hand over plain named
// handlers without knowing the mediator's handler interface, and it only borrows the mediator, so
// it must not outlive the call that made it.
struct registrar {
  core::mediator::InternalMediator& m;
  // Each named handler gets a wrapper of its own, so a projector that handles several event names
  // ends up as several separate handlers in the mediator.
  void Register(projectors::namedHandler h) { m.Register(std::make_shared<projectorHandler>(std::move(h))); }
};

// Registers one route from an internal event to an integration event. P has to be named at the
// call, because the route is passed as a braced list and the compiler cannot deduce P from that.
template <class P>
void republish(core::mediator::InternalMediator& m, const std::shared_ptr<ExternalMediator>& ext,
               RepublishRoute<P> route) {
  // The route's type and the handler's type share P, so a log callback written for another payload
  // does not compile.
  m.Register(std::make_shared<RepublishHandler<P>>(route, ext));
}

}  // namespace

// Runs once per mediator, since each call adds a full set of handlers. The order of the statements
// below is the order of registration, so moving one can change what runs first for an event name
// that several handlers share.
std::shared_ptr<projectors::RemoteSnapshotProjector> registerDomainEventHandlers(
    core::mediator::InternalMediator& m, std::shared_ptr<ExternalMediator> ext,
    std::shared_ptr<ChannelRepository> channelRepo, std::shared_ptr<ChannelPool> pool,
    std::shared_ptr<DomainEventRepository> domainEventRepo, std::shared_ptr<UnitOfWork> uow,
    std::shared_ptr<repositories::RemoteProjectionRepository> remoteRepo,
    std::shared_ptr<repositories::MessageProjectionRepository> messageRepo,
    std::shared_ptr<projectors::PhoneAddresses> phones) {
  using namespace contracts;
  // The created and deleted handlers get no dependencies, unlike the connection handlers after
  // them, which work with the channel repository, the external mediator and the unit of work.
  m.Register(std::make_shared<ChannelCreatedHandler>());
  m.Register(std::make_shared<ChannelDeletedHandler>());
  m.Register(std::make_shared<ChannelConnectedHandler>(channelRepo, pool, ext, uow));
  m.Register(std::make_shared<ChannelDisconnectedHandler>(channelRepo, ext, uow));
  m.Register(std::make_shared<ChannelLoggedOutHandler>(channelRepo, ext, uow));
  // A received message has a handler of its own instead of a route, and that handler also gets the
  // pool.
  m.Register(std::make_shared<MessageReceivedHandler>(ext, pool));
  // A route holds four things in this order: the internal name to listen for, the integration name
  // to publish, the message for a failed publication, and a callback that builds the log
  // attributes from the payload and the error. For example, events::MessageDelivered goes out as
  // "integration.channel_message.delivered".
  republish<ChannelMessageDeliveredPayload>(
      m, ext,
      {events::MessageDelivered, IntegrationMessageDelivered, "failed to publish message delivered integration event",
       [](const ChannelMessageDeliveredPayload&, const base::Error& e) { return Attrs{{"error", e}}; }});
  republish<ChannelMessageSeenPayload>(
      m, ext,
      {events::MessageSeen, IntegrationMessageSeen, "failed to publish message seen integration event",
       [](const ChannelMessageSeenPayload&, const base::Error& e) { return Attrs{{"error", e}}; }});
  republish<ChannelSpecialPlatformEventReceivedPayload>(
      m, ext,
      {events::GatewayPlatformEvent, IntegrationSpecialPlatformEvent,
       "failed to publish platform event integration event",
       [](const ChannelSpecialPlatformEventReceivedPayload& p, const base::Error& e) {
         // The event type is logged because this one route carries platform events of differing
         // types, and the message text alone would not tell them apart.
         return Attrs{{"eventType", p.EventType}, {"error", e}};
       }});
  // The three sync handlers work with the domain event repository and not with the external
  // mediator; publishing the sync events is left to the three routes that follow, which therefore
  // must stay even though handlers for sync are already registered here.
  m.Register(std::make_shared<SyncStartedHandler>(domainEventRepo));
  m.Register(std::make_shared<SyncProgressHandler>(domainEventRepo));
  m.Register(std::make_shared<SyncCompletedHandler>(domainEventRepo));
  republish<ChannelSyncStartedPayload>(
      m, ext,
      {events::SyncStarted, IntegrationSyncStarted, "failed to publish sync_started integration event",
       [](const ChannelSyncStartedPayload& p, const base::Error& e) {
         return Attrs{{"channelId", p.ChannelID.String()}, {"error", e}};
       }});
  republish<ChannelSyncProgressPayload>(
      m, ext,
      {events::SyncProgress, IntegrationSyncProgress, "failed to publish sync_progress integration event",
       [](const ChannelSyncProgressPayload& p, const base::Error& e) {
         return Attrs{{"channelId", p.ChannelID.String()}, {"error", e}};
       }});
  republish<ChannelSyncCompletedPayload>(
      m, ext,
      {events::SyncCompleted, IntegrationSyncCompleted, "failed to publish sync_completed integration event",
       [](const ChannelSyncCompletedPayload& p, const base::Error& e) {
         return Attrs{{"channelId", p.ChannelID.String()}, {"error", e}};
       }});
  republish<ChannelPresenceUpdatedPayload>(
      m, ext,
      {events::PresenceUpdated, IntegrationPresenceUpdated, "failed to publish presence_updated integration event",
       [](const ChannelPresenceUpdatedPayload& p, const base::Error& e) {
         return Attrs{{"channelId", p.ChannelID.String()}, {"remoteId", p.RemoteID}, {"error", e}};
       }});
  republish<ChannelChatPresenceUpdatedPayload>(
      m, ext,
      {events::ChatPresenceUpdated, IntegrationChatPresenceUpdated,
       "failed to publish chat_presence_updated integration event",
       [](const ChannelChatPresenceUpdatedPayload& p, const base::Error& e) {
         return Attrs{{"channelId", p.ChannelID.String()}, {"chatId", p.ChatID}, {"error", e}};
       }});
  // The payload types for remote updated and remote created come from the events namespace, while
  // the other routes take theirs from contracts.
  republish<events::ChannelRemoteUpdatedPayload>(
      m, ext,
      {events::RemoteUpdated, IntegrationRemoteUpdated, "failed to publish remote updated integration event",
       [](const events::ChannelRemoteUpdatedPayload& p, const base::Error& e) {
         return Attrs{{"error", e}, {"channelId", p.ChannelID.String()}, {"remoteId", p.RemoteID}};
       }});
  republish<events::ChannelRemoteCreatedPayload>(
      m, ext,
      {events::RemoteCreated, IntegrationRemoteCreated, "failed to publish remote_created integration event",
       [](const events::ChannelRemoteCreatedPayload& p, const base::Error& e) {
         return Attrs{{"error", e}, {"channelId", p.ChannelID.String()}, {"remoteId", p.RemoteID}};
       }});
  republish<ChannelRemoteDeletedPayload>(
      m, ext,
      {events::RemoteDeleted, IntegrationRemoteDeleted, "failed to publish remote_deleted integration event",
       [](const ChannelRemoteDeletedPayload& p, const base::Error& e) {
         return Attrs{{"error", e}, {"channelId", p.ChannelID.String()}, {"remoteId", p.RemoteID}};
       }});
  republish<ChannelRemotesSyncedPayload>(
      m, ext,
      {events::RemotesSynced, IntegrationRemotesSynced, "failed to publish remotes_synced integration event",
       [](const ChannelRemotesSyncedPayload& p, const base::Error& e) {
         return Attrs{{"error", e}, {"channelId", p.ChannelID.String()}, {"total", p.Total}};
       }});
  republish<ChannelMessagesSyncedPayload>(
      m, ext,
      {events::MessagesSynced, IntegrationMessagesSynced, "failed to publish messages_synced integration event",
       [](const ChannelMessagesSyncedPayload& p, const base::Error& e) {
         return Attrs{{"error", e}, {"channelId", p.ChannelID.String()}, {"total", p.Total}};
       }});
  republish<ChannelMembershipAddedPayload>(
      m, ext,
      {events::MembershipAdded, IntegrationMembershipAdded, "failed to publish membership_added integration event",
       [](const ChannelMembershipAddedPayload& p, const base::Error& e) {
         // A membership is identified by group and member together, so both go to the log beside
         // the channel.
         return Attrs{{"error", e}, {"channelId", p.ChannelID.String()}, {"groupId", p.GroupID},
                      {"memberId", p.MemberID}};
       }});
  republish<ChannelMembershipRemovedPayload>(
      m, ext,
      {events::MembershipRemoved, IntegrationMembershipRemoved,
       "failed to publish membership_removed integration event",
       [](const ChannelMembershipRemovedPayload& p, const base::Error& e) {
         return Attrs{{"error", e}, {"channelId", p.ChannelID.String()}, {"groupId", p.GroupID},
                      {"memberId", p.MemberID}};
       }});

  // From here on the read model is registered, after the routes above. The registrar lives on the
  // stack and is used only during the RegisterReadModel call.
  registrar r{m};
  // The message and remote projectors share the same two projection repositories. The last
  // argument is a callback that registers the sent-message handler, so RegisterReadModel decides
  // where that handler falls among the projectors. The callback goes to the mediator directly,
  // because the registrar accepts only named handlers and MessageSentHandler is already a mediator
  // handler.
  projectors::RegisterReadModel(
      r, std::make_shared<projectors::MessageProjector>(messageRepo, remoteRepo, uow, std::move(phones)),
      std::make_shared<projectors::RemoteProjector>(remoteRepo, channelRepo, messageRepo, uow),
      std::make_shared<projectors::MembershipProjector>(remoteRepo),
      [&](registrar&) { m.Register(std::make_shared<MessageSentHandler>(ext, pool)); });

  // One projector instance is shared by the snapshot handler and the caller. The caller needs this
  // very instance, because stopping another one would leave the tasks of the one in use running.
  auto snapshot = std::make_shared<projectors::RemoteSnapshotProjector>(pool, remoteRepo, messageRepo);
  m.Register(std::make_shared<RemoteSnapshotSyncedHandler>(snapshot, domainEventRepo));
  return snapshot;
}

}  // namespace tolm::gateway::channel::handlers
