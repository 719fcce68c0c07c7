/*
 * Turns channel events into changes on stored chat rows. Handle compares the event name and sends
 * it down one of three paths: a dedicated handler for create, delete and update, the
 * applySetting/applyToRemote pair for chat settings, or a message handler that touches the chat's
 * latest-message preview. Each path first decodes the payload and returns the decoding error if
 * that fails. Changes that read a row, alter it and save it do so inside one unit of work, while
 * the rest hand a single write to the repository.
 */
#include "gateway/internal/channel/projections/projectors/remote_projector.h"

#include <utility>

#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::projectors {

namespace {

using core::UnmarshalDomainEvent;

// Used for row bookkeeping stamps only. Times that belong to the event itself, such as the pin or
// deletion time, are taken from its payload.
base::Time now() { return base::Time::Now().UTC(); }

}  // namespace

// The value is built on the first call and copied out afterwards. A far-off date lets an endless
// mute go through the same ApplyMuted call as a timed one.
base::Time MuteForever() {
  static const base::Time t = *base::Time::Date(9999, 12, 31, 23, 59, 59, 0, 0);
  return t;
}

RemoteProjector::RemoteProjector(std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                                 std::shared_ptr<repositories::ChannelRepository> channelRepo,
                                 std::shared_ptr<repositories::MessageProjectionRepository> msgRepo,
                                 std::shared_ptr<core::unitofwork::UnitOfWork> uow, base::log::Logger logger)
    : repo_(std::move(repo)),
      channelRepo_(std::move(channelRepo)),
      msgRepo_(std::move(msgRepo)),
      uow_(std::move(uow)),
      log_(std::move(logger)) {}

std::shared_ptr<RemoteProjector> NewRemoteProjector(std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                                                    std::shared_ptr<repositories::ChannelRepository> channelRepo,
                                                    std::shared_ptr<repositories::MessageProjectionRepository> msgRepo,
                                                    std::shared_ptr<core::unitofwork::UnitOfWork> uow,
                                                    base::log::Logger logger) {
  return std::make_shared<RemoteProjector>(std::move(repo), std::move(channelRepo), std::move(msgRepo),
                                           std::move(uow), std::move(logger));
}

// Must stay in step with the branches of Handle: a name listed here without a branch there would
// be answered with Ok and change nothing.
std::vector<std::string> RemoteProjector::EventNames() const {
  return {events::RemoteCreated,    events::RemoteDeleted,        events::RemoteUpdated,  events::RemotePinned,
          events::RemoteUnpinned,   events::RemoteArchived,       events::RemoteUnarchived, events::RemoteMuted,
          events::RemoteUnmuted,    events::RemoteMarkedAsUnread, events::RemoteChatSeen, events::MessageReceived,
          events::MessageSent,      events::MessageDeleted};
}

// The names are tested one after another and the first match returns, so an event reaches one
// handler. Setting events differ only in payload type, log label and the mutation passed along, so
// a new setting needs just a branch here and an entry in EventNames. An unknown name is not an
// error: it falls through to Ok.
base::Status RemoteProjector::Handle(const base::Context& ctx, const core::DomainEventI& event) {
  using namespace events;
  const std::string name = event.GetEventName();
  if (name == RemoteCreated) return handleCreated(ctx, event);
  if (name == RemoteDeleted) return handleDeleted(ctx, event);
  if (name == RemoteUpdated) return handleUpdated(ctx, event);
  if (name == RemotePinned) {
    return applySetting<ChannelRemotePinnedPayload>(
        ctx, event, "pin", [](records::Remote& r, const ChannelRemotePinnedPayload& p) { r.ApplyPinned(p.At); });
  }
  if (name == RemoteUnpinned) {
    return applySetting<ChannelRemoteUnpinnedPayload>(
        ctx, event, "unpin", [](records::Remote& r, const ChannelRemoteUnpinnedPayload&) { r.ApplyUnpinned(); });
  }
  if (name == RemoteArchived) {
    return applySetting<ChannelRemoteArchivedPayload>(
        ctx, event, "archive", [](records::Remote& r, const ChannelRemoteArchivedPayload&) { r.ApplyArchived(); });
  }
  if (name == RemoteUnarchived) {
    return applySetting<ChannelRemoteUnarchivedPayload>(
        ctx, event, "unarchive",
        [](records::Remote& r, const ChannelRemoteUnarchivedPayload&) { r.ApplyUnarchived(); });
  }
  if (name == RemoteMuted) {
    return applySetting<ChannelRemoteMutedPayload>(
        ctx, event, "mute", [](records::Remote& r, const ChannelRemoteMutedPayload& p) {
          // A payload without MutedUntil means a mute with no end. For example, an empty
          // MutedUntil stores 9999-12-31T23:59:59Z, while a given time is stored unchanged.
          r.ApplyMuted(p.MutedUntil ? *p.MutedUntil : MuteForever());
        });
  }
  if (name == RemoteUnmuted) {
    return applySetting<ChannelRemoteUnmutedPayload>(
        ctx, event, "unmute", [](records::Remote& r, const ChannelRemoteUnmutedPayload&) { r.ApplyUnmuted(); });
  }
  if (name == RemoteMarkedAsUnread) {
    return applySetting<ChannelRemoteMarkedAsUnreadPayload>(
        ctx, event, "mark-as-unread",
        [](records::Remote& r, const ChannelRemoteMarkedAsUnreadPayload&) { r.ApplyMarkedAsUnread(); });
  }
  if (name == RemoteChatSeen) {
    return applySetting<ChannelRemoteChatSeenPayload>(
        ctx, event, "chat-seen", [](records::Remote& r, const ChannelRemoteChatSeenPayload&) { r.ApplyChatSeen(); });
  }
  if (name == MessageReceived) return handleOnMessageReceived(ctx, event);
  if (name == MessageSent) return handleOnMessageSent(ctx, event);
  if (name == MessageDeleted) return handleOnMessageDeleted(ctx, event);
  return base::Ok();
}

// Relies on InsertIfNew to decide between a new and an existing row, so the same event delivered
// twice ends in Ok both times, the second time with a debug line and no insert. No unit of work is
// opened because nothing is read beforehand.
base::Status RemoteProjector::handleCreated(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<events::ChannelRemoteCreatedPayload>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  // Read once so that CreatedAt and UpdatedAt of a new row are exactly equal.
  const base::Time t = now();
  auto inserted = repo_->InsertIfNew(ctx, records::Remote{.ChannelID = p.ChannelID.String(),
                                                              .RemoteID = p.RemoteID,
                                                              .Type = p.RemoteType,
                                                              .Platform = p.Platform,
                                                              .CreatedAt = t,
                                                              .UpdatedAt = t});
  if (!inserted) return base::Fail(inserted.error());
  if (!*inserted) {
    log_.Debug("remote already exists — created event is a no-op",
               {{"channelId", p.ChannelID.String()}, {"remoteId", p.RemoteID}});
  }
  return base::Ok();
}

// The row is marked rather than removed: DeletedAt takes the event's time and UpdatedAt the
// current clock, so the two normally differ when an event is handled late.
base::Status RemoteProjector::handleDeleted(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<contracts::ChannelRemoteDeletedPayload>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  return detail::inUnit(uow_, ctx, [&](const base::Context& tx) -> base::Status {
    auto row = repo_->Find(tx, p.ChannelID.String(), p.RemoteID);
    if (!row) return base::Fail(row.error());
    if (!*row) {
      log_.Warn("remote not found for delete projection",
                {{"channelId", p.ChannelID.String()}, {"remoteId", p.RemoteID}});
      // A missing row leaves nothing to mark, so the event counts as handled and no stub is made,
      // unlike in handleUpdated.
      return base::Ok();
    }
    (*row)->DeletedAt = p.At;
    (*row)->UpdatedAt = now();
    return repo_->Save(tx, **row);
  });
}

// Fails both when the lookup fails and when it finds no channel, so a stub row is never saved
// without a platform taken from its channel.
base::Result<std::string> RemoteProjector::resolvePlatform(const base::Context& ctx, const std::string& channelID) {
  auto ch = channelRepo_->Find(ctx, channelID);
  if (!ch) return base::Fail(ch.error());
  if (!*ch) {
    return base::Fail(base::Error::New("remote updated projector: channel " + channelID +
                                       " not found — cannot resolve platform for stub remote"));
  }
  return (*ch)->Platform;
}

// An update may arrive for a chat that has no row yet. Instead of dropping the name, it builds a
// stub with the channel's platform and saves it, so the outcome is a row in either case. An error
// from the lookup, the platform or the save is returned out of the unit of work.
base::Status RemoteProjector::handleUpdated(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<events::ChannelRemoteUpdatedPayload>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  const std::string channelID = p.ChannelID.String();
  return detail::inUnit(uow_, ctx, [&](const base::Context& tx) -> base::Status {
    auto row = repo_->Find(tx, channelID, p.RemoteID);
    if (!row) return base::Fail(row.error());
    records::Remote r;
    if (*row) {
      // Starting from the loaded record carries its CreatedAt, platform and settings back into
      // Save as they were read. Beginning with a blank record here would wipe them.
      r = std::move(**row);
    } else {
      log_.Warn("remote not found for updated projection — creating stub",
                {{"channelId", channelID}, {"remoteId", p.RemoteID}});
      // Looked up with tx, not ctx, so that the channel is read within the same unit of work as
      // the row.
      auto platform = resolvePlatform(tx, channelID);
      if (!platform) return base::Fail(platform.error());
      r = records::Remote{
          .ChannelID = channelID, .RemoteID = p.RemoteID, .Type = p.Type, .Platform = *platform, .CreatedAt = now()};
    }
    // From here on both branches are treated alike. The event's name replaces the stored one even
    // when it is empty.
    r.Name = p.Name;
    r.Type = p.Type;
    r.UpdatedAt = now();
    return repo_->Save(tx, r);
  });
}

// Decodes the payload as P and leaves loading and saving to applyToRemote, which knows nothing of
// payload types. Callers must name P explicitly, since it cannot be deduced from a lambda passed
// as a std::function. The definition sits in this source file, so only code here can instantiate
// it.
template <class P>
base::Status RemoteProjector::applySetting(const base::Context& ctx, const core::DomainEventI& event, const char* label,
                                           const std::function<void(records::Remote&, const P&)>& mutate) {
  auto ev = UnmarshalDomainEvent<P>(event);
  if (!ev) return base::Fail(ev.error());
  const P& p = ev->Payload;
  // The lambda binds the payload to the mutation and captures by reference, so it must be run
  // before this call returns; ev, which owns the payload, lives until then.
  return applyToRemote(ctx, p.ChannelID.String(), p.RemoteID, label,
                       [&](records::Remote& r) { mutate(r, p); });
}

// Loads the row, applies the mutation, stamps UpdatedAt and saves. If there is no row the mutation
// is not run: a setting event carries no name or type to build a stub from here, so it is logged
// and answered with Ok.
base::Status RemoteProjector::applyToRemote(const base::Context& ctx, const std::string& channelID,
                                            const std::string& remoteID, const char* logLabel,
                                            const std::function<void(records::Remote&)>& mutate) {
  return detail::inUnit(uow_, ctx, [&](const base::Context& tx) -> base::Status {
    auto row = repo_->Find(tx, channelID, remoteID);
    if (!row) return base::Fail(row.error());
    if (!*row) {
      log_.Warn(std::string("remote not found for ") + logLabel + " projection",
                {{"channelId", channelID}, {"remoteId", remoteID}});
      return base::Ok();
    }
    // UpdatedAt is stamped after the mutation, so a mutation cannot leave its own value in that
    // field.
    mutate(**row);
    (*row)->UpdatedAt = now();
    return repo_->Save(tx, **row);
  });
}

namespace {

// Works for payload types that share the members InternalMessageID, ChannelID, RemoteID and
// OccurredAt; the direction is not read from the payload but supplied by the caller. The message
// ID stored is the internal one, the same kind that handleOnMessageDeleted later passes for the
// preview check.
template <class P>
base::Status applyLatest(repositories::RemoteProjectionRepository& repo, const base::log::Logger& log,
                         const base::Context& ctx, const P& p, const char* direction, const char* warning) {
  records::Message m{.ID = p.InternalMessageID.String(),
                         .ChannelID = p.ChannelID.String(),
                         .RemoteID = p.RemoteID,
                         .Direction = direction,
                         .OccurredAt = p.OccurredAt};
  // The failure is logged with the caller's own text and also returned, so the event is not
  // reported as handled.
  if (auto s = repo.ApplyLatestMessage(ctx, m); !s) {
    log.Log(base::log::FailureLevel(ctx, s.error(), base::log::Level::kWarn), warning,
            {{"channelId", m.ChannelID}, {"remoteId", m.RemoteID}, {"error", s.error()}});
    return s;
  }
  return base::Ok();
}

}  // namespace

// A message kept in the read model was counted and previewed with its row by the message projector, once; only a
// message of an internal channel, which has no row, is applied to its chat here.
base::Status RemoteProjector::handleOnMessageReceived(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<contracts::ChannelMessageReceivedPayload>(event);
  if (!ev) return base::Fail(ev.error());
  // Leaving early with Ok keeps a message from being counted on its chat a second time.
  if (ev->Payload.Platform != contracts::PlatformInternal) return base::Ok();
  return applyLatest(*repo_, log_, ctx, ev->Payload, contracts::DirectionReceived,
                     "failed to apply latest message on message_received");
}

// Decodes the sent payload and reuses applyLatest, differing from the received path in the
// direction and the warning text.
base::Status RemoteProjector::handleOnMessageSent(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<events::ChannelMessageSentPayload>(event);
  if (!ev) return base::Fail(ev.error());
  return applyLatest(*repo_, log_, ctx, ev->Payload, contracts::DirectionSent,
                     "failed to apply latest message on message_sent");
}

// The event names the message by its platform ID, whereas the preview is compared by internal ID,
// so the message row is looked up first to translate one into the other. That row must therefore
// still be findable when this runs; without it the preview is left as it is and the event ends in
// Ok.
base::Status RemoteProjector::handleOnMessageDeleted(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<events::ChannelMessageDeletedPayload>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  auto row = msgRepo_->FindByPlatformID(ctx, p.ChannelID.String(), p.MessageID);
  if (!row) return base::Fail(row.error());
  if (!*row) {
    log_.Debug("message not projected; skipping remote preview recompute",
               {{"channelId", p.ChannelID.String()}, {"messageId", p.MessageID}});
    return base::Ok();
  }
  // The identifiers come from the stored row, not the event, so the chat is the one the message is
  // filed under now, even if its remote ID was rewritten after it arrived.
  return repo_->RecomputePreviewIfLatest(ctx, (*row)->ChannelID, (*row)->RemoteID, (*row)->ID);
}

}  // namespace tolm::gateway::channel::projectors
