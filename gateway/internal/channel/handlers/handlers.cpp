/*
 * Reacts to the channel's domain events by updating the stored status, publishing integration
 * events and storing follow-up domain events. Connect, disconnect and logout share applyStatus,
 * which settles the row in a unit of work and publishes only afterwards. The two message handlers
 * correct the group flag through isGroup and publish directly, while the sync handlers store their
 * follow-ups through saveDerived. Two source events have two handlers each: the connect event
 * drives both the status change and the sync start, and the sync-complete event both the
 * completion record and the contact snapshot. Identifiers derived from the source let a repeated
 * delivery produce the same event again.
 */
#include "gateway/internal/channel/handlers/handlers.h"

#include <optional>
#include <utility>

#include "base/log/logger.h"
#include "base/time.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/core/types/events/integration_event.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/events/platform_data.h"
#include "gateway/internal/channel/handlers/derived_event_id.h"
#include "gateway/internal/channel/handlers/integration_names.h"

namespace tolm::gateway::channel::handlers {

namespace {

base::log::Logger logger() { return base::log::Default(); }

// A failure's level: debug when it is the end of the handler's context, which only the stop ends (the row then
// waits for the next start, and that is no failure).
base::log::Level failure(const base::Context& ctx, const base::Error& err, base::log::Level level) {
  return base::log::FailureLevel(ctx, err, level);
}
constexpr auto kError = base::log::Level::kError;
constexpr auto kWarn = base::log::Level::kWarn;

// One status change in one unit of work, then the integration event with the stored channel's owner. The payload
// read is published as it was read.
// A channel deleted meanwhile has no status left to keep: its event is done with, not a fault to retry (deleting a
// connected channel stores its disconnect just before the row goes). A disconnection that the gateway's own stop
// caused leaves the stored status as it is when the next start reconnects the channel so stored; any other channel
// (a first pairing cut by the stop) is stored disconnected. A disconnection or logout of an earlier connection,
// one that a later connect or restart has followed, leaves the status to that connection: the use case stored it
// at once, while this row may be settled long after. Either way the integration event still tells the daemon that
// the connection went down.
template <class Payload>
base::Status applyStatus(const base::Context& ctx, const DomainEventI& event, ChannelRepository& repo,
                         ChannelPool* pool, ExternalMediator& ext, UnitOfWork& uow, const char* gone,
                         const char* saveFailure, const char* integrationName, const char* publishFailure) {
  auto typed = core::UnmarshalDomainEvent<Payload>(event);
  if (!typed) return base::Fail(typed.error());
  const Payload& p = typed->Payload;
  // A null pool is how this function tells a disconnection or logout from a connection. The
  // platform data is read in those cases only, but every Payload type must have the member for the
  // template to compile.
  const bool byStop = pool == nullptr && events::IsGatewayStop(p.PlatformData);
  const std::string id = p.ChannelID.String();
  // Both are set inside the unit of work and read after it. The channel entity lives only within
  // the lambda, so the owner is copied out, and a missing row is reported through the flag because
  // the lambda itself returns success for it.
  std::string owner;
  bool stored = true;
  // The live instance's account address is read before the unit of work: it comes from the client's store, which
  // nothing inside a transaction may wait for.
  std::optional<std::string> liveOwnerRemote;
  if (pool != nullptr) {
    if (auto [live, ok] = pool->Get(p.ChannelID); ok) liveOwnerRemote = live->GetOwnerRemoteID();
  }
  base::Status s = uow.Execute(ctx, [&](const base::Context& tx) -> base::Status {
    // The result has two layers. A failed lookup ends the unit of work with its error, while a
    // successful lookup that holds nothing means that the row is gone.
    auto found = repo.Find(tx, id);
    if (!found) return base::Fail(found.error());
    if (!*found) {
      stored = false;
      return base::Ok();
    }
    // Refers into the lookup result, so it must not outlive this lambda. Changes stay in memory
    // until Save.
    entities::Channel& ch = **found;
    if (pool != nullptr) {
      if (!liveOwnerRemote) {
        logger().Warn("channel_connected: channel not in pool, falling back to persisted ownerRemoteID",
                      {{"channelId", id}});
      }
      // Without a live instance the address already in the row is written back, so a connect
      // handled while the channel is not pooled does not erase it.
      ch.SetConnected(liveOwnerRemote.value_or(ch.OwnerRemoteID));
    } else {
      // On the gateway's own stop, only a channel that the next start will reconnect keeps its
      // status.
      bool keep = byStop && ch.ReconnectsAtStart();
      const auto* ids = dynamic_cast<const core::EventIDProvider*>(&event);
      // The search for a later connection needs the source's identifier as its starting point. An
      // event without one skips the search, and the channel is stored as disconnected.
      if (!byStop && ids != nullptr) {
        // Example: a connection drops (event A), the channel connects again (event B), and only
        // then is A handled. The answer for A is true, so the row keeps the status that belongs to
        // B. If the query fails, the error is returned and the status is left alone.
        auto later = repo.ConnectionBegunAfter(tx, id, ids->GetEventID());
        if (!later) return base::Fail(later.error());
        keep = *later;
      }
      // Nothing is saved on this path, but the owner is still needed for the integration event
      // published below.
      if (keep) {
        owner = ch.OwnerID;
        return base::Ok();
      }
      ch.SetDisconnected();
    }
    // The failure is logged here, where the store's own error is at hand, and then returned so
    // that the unit of work ends as failed.
    if (base::Status saved = repo.Save(tx, ch); !saved) {
      logger().Log(failure(tx, saved.error(), kError), saveFailure, {{"error", saved.error()}});
      return saved;
    }
    owner = ch.OwnerID;
    return base::Ok();
  });
  // Nothing is published when the status could not be settled, so the outside never hears of a
  // change that was not stored.
  if (!s) return s;
  if (!stored) {
    logger().Debug(gone, {{"channelId", id}, {"event", event.GetEventName()}});
    return base::Ok();
  }
  // Runs after the unit of work, so a failure to publish does not undo the status. The error is
  // returned, and handling the same source again derives the same identifier for the integration
  // event.
  auto out = derivedIntegrationEvent(event, integrationName, core::OwnerID(owner), p);
  if (base::Status published = ext.Publish(ctx, out); !published) {
    logger().Log(failure(ctx, published.error(), kError), publishFailure,
                 {{"channelId", id}, {"error", published.error()}});
    return published;
  }
  return base::Ok();
}

// Stores a derived event under its derived identifier, outside any unit of work; a replay stores nothing new.
template <class Payload>
base::Status saveDerived(const base::Context& ctx, DomainEventRepository& repo, const DomainEventI& source,
                         const char* name, const base::Uuid& channel, Payload payload, const char* saveFailure) {
  auto derived = core::NewDomainEvent(name, core::EntityID(channel), core::OwnerID(source.GetOwnerID()),
                                      std::move(payload));
  // Replaces the identifier that NewDomainEvent gave. When the source offers none, the event keeps
  // the one it was built with.
  if (auto [id, ok] = derivedEventID(source, name); ok) derived.ID = id;
  // The identifier has to be set before this line, because the shared event is const from here on.
  auto event = std::make_shared<const core::DomainEvent<Payload>>(std::move(derived));
  // Logged only as a warning, yet the status is still returned, so the caller sees the failure.
  if (base::Status s = repo.Save(ctx, event); !s) {
    logger().Log(failure(ctx, s.error(), kWarn), saveFailure, {{"channelId", channel.String()}, {"error", s.error()}});
    return s;
  }
  return base::Ok();
}

// The live instance's answer, when the channel is pooled; the warning once per absence of the channel.
bool isGroup(ChannelPool& pool, AbsentChannels& absent, const base::Uuid& channel, const std::string& remote,
             bool stored, const char* warning) {
  // A live instance decides from the remote's address and overrides the stored flag. Found comes
  // first, so that a later absence of the channel is reported again.
  if (auto [live, ok] = pool.Get(channel); ok) {
    absent.Found(channel);
    return live->IsGroupJID(remote);
  }
  // With fifty stored messages for one channel that is not pooled, the first gives the warning and
  // the other forty-nine stay silent. All fifty fall back to the flag in their payload.
  if (absent.Missed(channel)) logger().Warn(warning, {{"channelId", channel.String()}});
  return stored;
}

}  // namespace

std::string ChannelCreatedHandler::EventName() const { return events::ChannelCreated; }
// Only writes a log line, so a repeated delivery changes nothing. A payload that cannot be decoded
// is still returned as an error.
base::Status ChannelCreatedHandler::Handle(const base::Context&, const DomainEventI& event) {
  auto typed = core::UnmarshalDomainEvent<events::ChannelCreatedPayload>(event);
  if (!typed) return base::Fail(typed.error());
  const auto& p = typed->Payload;
  logger().Info("instance created", {{"event", event.GetEventName()},
                                     {"instanceId", p.ChannelID.String()},
                                     {"name", p.Name},
                                     {"platform", p.Platform}});
  return base::Ok();
}

std::string ChannelDeletedHandler::EventName() const { return events::ChannelDeleted; }
// Like the creation handler, it leaves a trace in the log and touches neither the store nor the
// pool.
base::Status ChannelDeletedHandler::Handle(const base::Context&, const DomainEventI& event) {
  auto typed = core::UnmarshalDomainEvent<events::ChannelDeletedPayload>(event);
  if (!typed) return base::Fail(typed.error());
  logger().Info("instance deleted",
                {{"event", event.GetEventName()}, {"instanceId", typed->Payload.ChannelID.String()}});
  return base::Ok();
}

std::string ChannelConnectedHandler::EventName() const { return events::GatewayConnected; }
// Passing the pool selects the connected branch of applyStatus and lets it read the account
// address from the live instance.
base::Status ChannelConnectedHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  return applyStatus<contracts::ChannelConnectedPayload>(
      ctx, event, *repo_, pool_.get(), *externalMediator_, *uow_,
      "channel_connected: channel no longer exists, event skipped",
      "failed to update instance on connect", IntegrationChannelConnected,
      "failed to publish channel connected integration event");
}

std::string ChannelDisconnectedHandler::EventName() const { return events::GatewayDisconnected; }
// The null pool selects the disconnected branch, with its checks for the gateway's own stop and
// for a later connection.
base::Status ChannelDisconnectedHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  return applyStatus<contracts::ChannelDisconnectedPayload>(
      ctx, event, *repo_, nullptr, *externalMediator_, *uow_,
      "channel_disconnected: channel no longer exists, event skipped",
      "failed to update instance on disconnect", IntegrationChannelDisconnected,
      "failed to publish channel disconnected integration event");
}

std::string ChannelLoggedOutHandler::EventName() const { return events::GatewayLoggedOut; }
// Takes the same path as a disconnection. Only the payload type, the integration name and the log
// texts differ, so a change to the keep rules in applyStatus affects both.
base::Status ChannelLoggedOutHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  return applyStatus<contracts::ChannelLoggedOutPayload>(
      ctx, event, *repo_, nullptr, *externalMediator_, *uow_,
      "channel_logged_out: channel no longer exists, event skipped",
      "failed to update instance on logout", IntegrationChannelLoggedOut,
      "failed to publish channel logged out integration event");
}

std::string MessageReceivedHandler::EventName() const { return events::MessageReceived; }
base::Status MessageReceivedHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  auto typed = core::UnmarshalDomainEvent<contracts::ChannelMessageReceivedPayload>(event);
  if (!typed) return base::Fail(typed.error());
  // A copy, because the group flag is overwritten before the payload is published.
  auto p = typed->Payload;
  p.IsGroup = isGroup(*pool_, absent_, p.ChannelID, p.RemoteID, p.IsGroup,
                      "message_received: channel not in pool, IsGroup may be inaccurate");
  auto out = derivedIntegrationEvent(event, IntegrationMessageReceived, core::OwnerID(event.GetOwnerID()), p);
  if (base::Status s = externalMediator_->Publish(ctx, out); !s) {
    logger().Log(failure(ctx, s.error(), kError), "failed to publish message received integration event",
                 {{"error", s.error()}, {"channelId", p.ChannelID.String()}, {"messageId", p.MessageID}});
    return s;
  }
  return base::Ok();
}

std::string MessageSentHandler::EventName() const { return events::MessageSent; }
// Own messages go out under the same integration name as received ones, so a consumer tells them
// apart by FromMe. The integration identifier derives from the source event's own, so sharing the
// name does not make the two collide.
base::Status MessageSentHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  auto typed = core::UnmarshalDomainEvent<events::ChannelMessageSentPayload>(event);
  if (!typed) return base::Fail(typed.error());
  const auto& s = typed->Payload;
  // Rebuilds the sent payload in the received layout. FromMe and Author are fixed here, the group
  // flag goes through the pool, and the rest is taken over as it was read.
  contracts::ChannelMessageReceivedPayload p{
      .ChannelID = s.ChannelID,
      .MessageID = s.MessageID,
      .InternalMessageID = s.InternalMessageID,
      .RemoteID = s.RemoteID,
      .SenderID = s.SenderID,
      .FromMe = true,
      .Author = "HUMAN",
      .IsGroup = isGroup(*pool_, absent_, s.ChannelID, s.RemoteID, s.IsGroup,
                         "message_sent: channel not in pool, IsGroup may be inaccurate"),
      .Timestamp = s.Timestamp,
      .OccurredAt = s.OccurredAt,
      .ObservedAt = s.ObservedAt,
      .MessageType = s.MessageType,
      .Content = s.Content,
      .Platform = s.Platform,
      .PlatformData = s.PlatformData,
      .OwnerID = s.OwnerID,
  };
  auto out = derivedIntegrationEvent(event, IntegrationMessageReceived, core::OwnerID(event.GetOwnerID()), p);
  if (base::Status st = externalMediator_->Publish(ctx, out); !st) {
    logger().Log(failure(ctx, st.error(), kError), "failed to publish own-message integration event",
                 {{"error", st.error()}, {"channelId", p.ChannelID.String()}, {"messageId", p.MessageID}});
    return st;
  }
  return base::Ok();
}

std::string SyncStartedHandler::EventName() const { return events::GatewayConnected; }
// Handles the same event as ChannelConnectedHandler but does not look at the stored channel or its
// status.
base::Status SyncStartedHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  auto typed = core::UnmarshalDomainEvent<contracts::ChannelConnectedPayload>(event);
  if (!typed) return base::Fail(typed.error());
  const base::Uuid channel = typed->Payload.ChannelID;
  // StartedAt is the clock at handling time, so a replay would carry a later value. The derived
  // identifier stays the same, and the replay stores nothing new.
  return saveDerived(ctx, *domainEventRepo_, event, events::SyncStarted, channel,
                     contracts::ChannelSyncStartedPayload{.ChannelID = channel, .OwnerID = event.GetOwnerID(),
                                                          .StartedAt = base::Time::Now().UTC()},
                     "failed to save sync_started event");
}

std::string SyncProgressHandler::EventName() const { return events::GatewayHistorySync; }
base::Status SyncProgressHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  auto typed = core::UnmarshalDomainEvent<events::ChannelGatewayHistorySyncPayload>(event);
  if (!typed) return base::Fail(typed.error());
  const auto& p = typed->Payload;
  // The identifier follows the source event, so two progress reports with identifiers of their own
  // give two stored events, while a replay of either gives none. The cast is explicit because a
  // braced initializer refuses a narrowing conversion.
  return saveDerived(ctx, *domainEventRepo_, event, events::SyncProgress, p.ChannelID,
                     contracts::ChannelSyncProgressPayload{.ChannelID = p.ChannelID, .OwnerID = event.GetOwnerID(),
                                                           .HistorySyncType = p.HistorySyncType,
                                                           .Percent = static_cast<int32_t>(p.Percent)},
                     "failed to save sync_progress event");
}

std::string SyncCompletedHandler::EventName() const { return events::GatewaySyncComplete; }
base::Status SyncCompletedHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  auto typed = core::UnmarshalDomainEvent<events::ChannelGatewaySyncCompletePayload>(event);
  if (!typed) return base::Fail(typed.error());
  const base::Uuid channel = typed->Payload.ChannelID;
  // CompletedAt is likewise read when the event is handled, not taken from the source.
  return saveDerived(ctx, *domainEventRepo_, event, events::SyncCompleted, channel,
                     contracts::ChannelSyncCompletedPayload{.ChannelID = channel, .OwnerID = event.GetOwnerID(),
                                                            .CompletedAt = base::Time::Now().UTC()},
                     "failed to save sync_completed event");
}

std::string RemoteSnapshotSyncedHandler::EventName() const { return events::GatewaySyncComplete; }
// Leaves the decoding and the contact work to the projector and only announces the outcome.
base::Status RemoteSnapshotSyncedHandler::Handle(const base::Context& ctx, const DomainEventI& event) {
  auto result = projector_->SyncContactSnapshot(ctx, event);
  // There are three outcomes: an error is passed on, an empty success means there is nothing to
  // announce, and a filled one carries the totals for the event below.
  if (!result) return base::Fail(result.error());
  if (!*result) return base::Ok();
  const auto& r = **result;
  auto synced = std::make_shared<const core::DomainEvent<contracts::ChannelRemotesSyncedPayload>>(
      core::NewDomainEvent(events::RemotesSynced, core::EntityID(r.ChannelID), core::OwnerID(r.OwnerID),
                           contracts::ChannelRemotesSyncedPayload{.ChannelID = r.ChannelID, .OwnerID = r.OwnerID,
                                                                  .Total = r.Total, .Inserted = r.Inserted}));
  // A failure here is logged and not returned. The projector has already finished, and this event
  // only reports its counts, so the handler still ends in success.
  if (base::Status s = domainEventRepo_->Save(ctx, synced); !s) {
    logger().Log(failure(ctx, s.error(), kWarn), "remote snapshot: failed to save remotes_synced event",
                 {{"channelId", r.ChannelID.String()}, {"error", s.error()}});
  }
  return base::Ok();
}

}  // namespace tolm::gateway::channel::handlers
