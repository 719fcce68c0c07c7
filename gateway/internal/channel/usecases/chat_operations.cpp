/*
 * Carries out chat changes on the platform and records each as a domain event. Every handler
 * passes two functions to the shared run: one makes the platform call, the other builds the event.
 * run resolves the active channel, checks the owner, makes the call and only then builds and saves
 * the event, so a refused change leaves no event. Opposite operations share one platform method
 * and differ in its flag and in the event they store.
 */
#include "gateway/internal/channel/usecases/chat_operations.h"

#include <optional>
#include <utility>

#include "base/log/logger.h"
#include "base/time.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::usecases {

namespace {

using EventPtr = core::repositories::DomainEventPtr;

// The four-field payloads (channel, remote, time, owner) differ only in their type.
template <class P>
auto simpleEvent(const char* name, const std::string& remoteID) {
  // Name and remote id are captured by value because this function has returned by the time run
  // calls the lambda. The time is taken inside, when the event is built, and so falls after the
  // platform call.
  return [name, remoteID](const base::Uuid& channel, const std::string& owner) -> EventPtr {
    return std::make_shared<const core::DomainEvent<P>>(
        core::NewDomainEvent(name, core::EntityID(channel), core::OwnerID(owner),
                             P{.ChannelID = channel, .RemoteID = remoteID, .At = base::Time::Now().UTC(),
                               .OwnerID = owner}));
  };
}

}  // namespace

base::Status RemoteOperationBase::run(
    const base::Context& ctx, const RemoteOperationInput& in,
    const std::function<base::Status(gateway::Channel&)>& platformCall,
    const std::function<EventPtr(const base::Uuid&, const std::string&)>& makeEvent, const char* saveFailureLog) const {
  auto active = ResolveActiveChannel(ctx, in.ChannelID, *channelRepo_, *pool_);
  if (!active) return base::Fail(active.error());
  // The comparison is exact: an empty owner in the request is no wildcard and matches only a
  // channel whose stored owner is empty too. It must stay ahead of the platform call, or a foreign
  // request would change the chat before being refused.
  if (active->ownerID != in.OwnerID) {
    return base::Fail(core::NewBaseError(errors::CodeChannelNotFound, "channel not found"));
  }
  // A platform error goes back unchanged, before any event exists.
  if (base::Status s = platformCall(*active->channel); !s) return s;
  // Built once, outside the transaction, from the resolved id and stored owner and not from the
  // request's text.
  EventPtr event = makeEvent(active->id, active->ownerID);
  // The platform has made the change: recording it no longer depends on the caller still waiting for the answer.
  base::Status s = uow_->Execute(ctx.WithoutCancel(),
                                 [&](const base::Context& tx) { return domainEventRepo_->SaveAll(tx, {event}); });
  // Only callers that pass a message get the log entry, but the error is returned in either case.
  // A caller can therefore receive an error although the chat has already changed on the platform;
  // nothing here reverses that change.
  if (!s && saveFailureLog != nullptr) {
    base::log::Default().Error(saveFailureLog,
                               {{"channelId", in.ChannelID}, {"remoteId", in.RemoteID}, {"error", s.error()}});
  }
  return s;
}

base::Result<ArchiveRemoteOutput> ArchiveRemoteHandler::Execute(const base::Context& ctx,
                                                                const ArchiveRemoteInput& in) const {
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.ArchiveChat(ctx, in.RemoteID, true); },
      simpleEvent<events::ChannelRemoteArchivedPayload>(events::RemoteArchived, in.RemoteID));
  if (!s) return base::Fail(s.error());
  return ArchiveRemoteOutput{};
}

base::Result<UnarchiveRemoteOutput> UnarchiveRemoteHandler::Execute(const base::Context& ctx,
                                                                    const UnarchiveRemoteInput& in) const {
  // Same platform method as archiving, with false. The event has its own payload type and name, so
  // a reader need not look at a flag to tell the two apart.
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.ArchiveChat(ctx, in.RemoteID, false); },
      simpleEvent<events::ChannelRemoteUnarchivedPayload>(events::RemoteUnarchived, in.RemoteID));
  if (!s) return base::Fail(s.error());
  return UnarchiveRemoteOutput{};
}

base::Result<PinRemoteOutput> PinRemoteHandler::Execute(const base::Context& ctx, const PinRemoteInput& in) const {
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.PinChat(ctx, in.RemoteID, true); },
      simpleEvent<events::ChannelRemotePinnedPayload>(events::RemotePinned, in.RemoteID));
  if (!s) return base::Fail(s.error());
  return PinRemoteOutput{};
}

base::Result<UnpinRemoteOutput> UnpinRemoteHandler::Execute(const base::Context& ctx,
                                                            const UnpinRemoteInput& in) const {
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.PinChat(ctx, in.RemoteID, false); },
      simpleEvent<events::ChannelRemoteUnpinnedPayload>(events::RemoteUnpinned, in.RemoteID));
  if (!s) return base::Fail(s.error());
  return UnpinRemoteOutput{};
}

base::Result<MuteRemoteOutput> MuteRemoteHandler::Execute(const base::Context& ctx, const MuteRemoteInput& in) const {
  // Muting builds its own event because the payload also carries the end of the mute. The platform
  // receives the expiration just as requested, including 0 or a negative value.
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.MuteChat(ctx, in.RemoteID, true, in.MuteExpiration); },
      [&](const base::Uuid& channel, const std::string& owner) -> EventPtr {
        std::optional<base::Time> until;
        // 1700000000000 becomes 2023-11-14T22:13:20Z. For 0 or less the field stays empty, which
        // records a mute without an end.
        if (in.MuteExpiration > 0) until = base::TimeFromMillis(in.MuteExpiration);
        return std::make_shared<const core::DomainEvent<events::ChannelRemoteMutedPayload>>(core::NewDomainEvent(
            events::RemoteMuted, core::EntityID(channel), core::OwnerID(owner),
            events::ChannelRemoteMutedPayload{.ChannelID = channel, .RemoteID = in.RemoteID,
                                              .At = base::Time::Now().UTC(), .MutedUntil = until, .OwnerID = owner}));
      });
  if (!s) return base::Fail(s.error());
  return MuteRemoteOutput{};
}

base::Result<UnmuteRemoteOutput> UnmuteRemoteHandler::Execute(const base::Context& ctx,
                                                              const UnmuteRemoteInput& in) const {
  // The expiration has no meaning when unmuting, so 0 is passed, and the plain four-field event is
  // enough.
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.MuteChat(ctx, in.RemoteID, false, 0); },
      simpleEvent<events::ChannelRemoteUnmutedPayload>(events::RemoteUnmuted, in.RemoteID));
  if (!s) return base::Fail(s.error());
  return UnmuteRemoteOutput{};
}

base::Result<MarkRemoteAsSeenOutput> MarkRemoteAsSeenHandler::Execute(const base::Context& ctx,
                                                                      const MarkRemoteAsSeenInput& in) const {
  // The one operation that gives run a log message, so a failed save is logged here as well as
  // returned.
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.MarkChatRead(ctx, in.RemoteID, true); },
      [&](const base::Uuid& channel, const std::string& owner) -> EventPtr {
        // The request names a chat and no message, so the last read message is left empty.
        // Capturing the input by reference works because run calls this before it returns.
        return std::make_shared<const core::DomainEvent<events::ChannelRemoteChatSeenPayload>>(core::NewDomainEvent(
            events::RemoteChatSeen, core::EntityID(channel), core::OwnerID(owner),
            events::ChannelRemoteChatSeenPayload{.ChannelID = channel, .RemoteID = in.RemoteID,
                                                 .At = base::Time::Now().UTC(), .LastReadMessageID = std::nullopt,
                                                 .OwnerID = owner}));
      },
      "mark_remote_as_seen: save domain event failed");
  if (!s) return base::Fail(s.error());
  return MarkRemoteAsSeenOutput{};
}

base::Result<MarkRemoteAsUnreadOutput> MarkRemoteAsUnreadHandler::Execute(const base::Context& ctx,
                                                                          const MarkRemoteAsUnreadInput& in) const {
  // The reverse of marking as seen, through the same method with false; without a log message, a
  // failed save is only returned.
  base::Status s = run(
      ctx, in, [&](gateway::Channel& c) { return c.MarkChatRead(ctx, in.RemoteID, false); },
      simpleEvent<events::ChannelRemoteMarkedAsUnreadPayload>(events::RemoteMarkedAsUnread, in.RemoteID));
  if (!s) return base::Fail(s.error());
  return MarkRemoteAsUnreadOutput{};
}

}  // namespace tolm::gateway::channel::usecases
