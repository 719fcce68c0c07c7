/*
 * Rebuilds a chat from its stored fields and applies the changes to its settings: pin, archive,
 * mute, unread mark and deletion. Every operation runs the same path: check, write the field, then
 * hand a finished payload to one private helper that advances the version and records the event. A
 * failed check returns before the first write, which keeps state, version and events in step. The
 * deletion time is shared by most checks, and no operation here clears it.
 */
#include "gateway/internal/channel/entities/remote.h"

#include <utility>

#include "gateway/contracts/payloads.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/entities/record_event.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::entities {

namespace {

base::Time now() { return base::Time::Now().UTC(); }

base::Status fail(const char* code, const char* message) { return base::Fail(core::NewBaseError(code, message)); }

// The payload layout shared by the six plain chat-setting events.
template <class P>
P settingPayload(const Remote& r, base::Time at) {
  // Fits any payload type that has these four fields in this order, as designated initializers
  // require. An event with a further field to fill, such as the end of a mute, builds its payload
  // itself.
  return P{.ChannelID = r.ChannelID(), .RemoteID = r.RemoteID(), .At = at, .OwnerID = r.OwnerID()};
}

}  // namespace

Remote ReconstructRemote(const ReconstructRemoteParams& params) {
  Remote r;
  // Fills only the base part, so the version continues from the stored number: a chat stored at 4
  // has 5 after its next operation.
  static_cast<core::BaseEntity&>(r) = core::ReconstructBaseEntity(
      {.ID = params.ID, .CreatedAt = params.CreatedAt, .UpdatedAt = params.UpdatedAt, .Version = params.Version});
  r.channelID_ = params.ChannelID;
  r.remoteID_ = params.RemoteID;
  r.remoteType_ = params.RemoteType;
  r.ownerID_ = params.OwnerID;
  r.platform_ = params.Platform;
  r.deletedAt_ = params.DeletedAt;
  r.pinnedAt_ = params.PinnedAt;
  r.archived_ = params.Archived;
  r.muteExpiration_ = params.MuteExpiration;
  r.markedAsUnread_ = params.MarkedAsUnread;
  return r;
}

// The template can be defined here and not in the header because it is private and its callers are
// all in this file. Call it once per operation, after the checks and the write, as it cannot fail
// or be undone.
template <class P>
void Remote::record(const char* name, P payload) {
  (void)IncrementVersion();
  detail::recordEvent(*this, name, ownerID_, std::move(payload));
}

base::Status Remote::Pin(base::Time at) {
  // Comes first, so a chat that is both deleted and pinned reports the deletion.
  if (deletedAt_) return fail(errors::CodeRemoteDeleted, "cannot pin a deleted remote");
  if (pinnedAt_) return fail(errors::CodeRemoteAlreadyPinned, "remote is already pinned");
  pinnedAt_ = at;
  // State and payload get the same time, the caller's, and not the moment of the call.
  record(events::RemotePinned, settingPayload<events::ChannelRemotePinnedPayload>(*this, at));
  return base::Ok();
}

base::Status Remote::Unpin() {
  // A deletion leaves pinnedAt_ in place, so a chat deleted while pinned can still be unpinned.
  if (!pinnedAt_) return fail(errors::CodeRemoteNotPinned, "remote is not pinned");
  pinnedAt_.reset();
  record(events::RemoteUnpinned, settingPayload<events::ChannelRemoteUnpinnedPayload>(*this, now()));
  return base::Ok();
}

base::Status Remote::Archive() {
  if (deletedAt_) return fail(errors::CodeRemoteDeleted, "cannot archive a deleted remote");
  if (archived_) return fail(errors::CodeRemoteAlreadyArchived, "remote is already archived");
  archived_ = true;
  record(events::RemoteArchived, settingPayload<events::ChannelRemoteArchivedPayload>(*this, now()));
  return base::Ok();
}

base::Status Remote::Unarchive() {
  if (!archived_) return fail(errors::CodeRemoteNotArchived, "remote is not archived");
  archived_ = false;
  record(events::RemoteUnarchived, settingPayload<events::ChannelRemoteUnarchivedPayload>(*this, now()));
  return base::Ok();
}

base::Status Remote::Mute(base::Time until) {
  if (deletedAt_) return fail(errors::CodeRemoteDeleted, "cannot mute a deleted remote");
  // There is no check for an existing mute: a second call replaces the end time and counts as a
  // further version and event. The time is not compared with the clock.
  muteExpiration_ = until;
  record(events::RemoteMuted, events::ChannelRemoteMutedPayload{.ChannelID = channelID_,
                                                                .RemoteID = remoteID_,
                                                                .At = now(),
                                                                .MutedUntil = until,
                                                                .OwnerID = ownerID_});
  return base::Ok();
}

base::Status Remote::Unmute() {
  if (deletedAt_) return fail(errors::CodeRemoteDeleted, "cannot unmute a deleted remote");
  // Resetting an empty value does nothing, but the version and the event still follow, so unmuting
  // a chat that is not muted succeeds.
  muteExpiration_.reset();
  record(events::RemoteUnmuted, settingPayload<events::ChannelRemoteUnmutedPayload>(*this, now()));
  return base::Ok();
}

base::Status Remote::MarkAsUnread() {
  if (deletedAt_) return fail(errors::CodeRemoteDeleted, "cannot mark a deleted remote as unread");
  markedAsUnread_ = true;
  record(events::RemoteMarkedAsUnread, settingPayload<events::ChannelRemoteMarkedAsUnreadPayload>(*this, now()));
  return base::Ok();
}

base::Status Remote::MarkChatSeen() {
  if (deletedAt_) return fail(errors::CodeRemoteDeleted, "cannot mark a deleted remote as seen");
  markedAsUnread_ = false;
  // The payload's LastReadMessageID is left unset, as the entity holds no message IDs.
  record(events::RemoteChatSeen, events::ChannelRemoteChatSeenPayload{
                                     .ChannelID = channelID_, .RemoteID = remoteID_, .At = now(), .OwnerID = ownerID_});
  return base::Ok();
}

base::Status Remote::MarkDeleted(base::Time at) {
  if (deletedAt_) return fail(errors::CodeRemoteAlreadyDeleted, "remote is already deleted");
  // Pin, archive, mute and unread mark stay as they are; only the deletion time is written.
  deletedAt_ = at;
  record(events::RemoteDeleted, contracts::ChannelRemoteDeletedPayload{
                                    .ChannelID = channelID_, .RemoteID = remoteID_, .At = at, .OwnerID = ownerID_});
  return base::Ok();
}

}  // namespace tolm::gateway::channel::entities
