/*
 * Rebuilds a message from its stored fields and applies the two changes it allows, an edit and a
 * soft deletion. The deletion time gates both: once it is set, each of them refuses, and neither
 * clears it. A change that passes the check writes the fields first, then advances the version,
 * then records an event whose payload is read from the updated fields. The event stays pending on
 * the entity until a caller pulls it.
 */
#include "gateway/internal/channel/entities/message.h"

#include <utility>

#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/entities/record_event.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::entities {

Message ReconstructMessage(const ReconstructMessageParams& params) {
  Message m;
  // Assigns the base part only (ID, timestamps, version); the private fields below are reachable
  // because the header makes this function a friend.
  static_cast<core::BaseEntity&>(m) = core::ReconstructBaseEntity(
      {.ID = params.ID, .CreatedAt = params.CreatedAt, .UpdatedAt = params.UpdatedAt, .Version = params.Version});
  m.channelID_ = params.ChannelID;
  m.remoteID_ = params.RemoteID;
  m.platformMessageID_ = params.PlatformMessageID;
  m.direction_ = params.Direction;
  m.content_ = params.Content;
  m.ownerID_ = params.OwnerID;
  m.occurredAt_ = params.OccurredAt;
  m.editedAt_ = params.EditedAt;
  m.deletedAt_ = params.DeletedAt;
  m.senderRemoteID_ = params.SenderRemoteID;
  m.platform_ = params.Platform;
  m.messageType_ = params.MessageType;
  return m;
}

base::Status Message::Edit(base::json::RawJson newContent, base::Time at) {
  // Checked before any write, so a refused edit leaves content, version and pending events alone.
  if (deletedAt_) return base::Fail(core::NewBaseError(errors::CodeMessageDeleted, "cannot edit a deleted message"));
  // newContent is moved from here on, which is why the payload below reads content_.
  content_ = std::move(newContent);
  editedAt_ = at;
  (void)IncrementVersion();
  // Timestamp holds whole seconds while editedAt_ keeps the fraction. MessageID is the platform's
  // ID; the entity's own ID goes into the event envelope.
  detail::recordEvent(*this, events::MessageEdited, ownerID_,
                      events::ChannelMessageEditedPayload{.ChannelID = channelID_,
                                                          .MessageID = platformMessageID_,
                                                          .RemoteID = remoteID_,
                                                          .SenderID = senderRemoteID_,
                                                          .Timestamp = at.Unix(),
                                                          .MessageType = messageType_,
                                                          .Content = content_,
                                                          .Platform = platform_,
                                                          .OwnerID = ownerID_});
  return base::Ok();
}

base::Status Message::SoftDelete(base::Time at) {
  if (deletedAt_) {
    return base::Fail(core::NewBaseError(errors::CodeMessageAlreadyDeleted, "message is already deleted"));
  }
  // Set only once: a second call fails above and so cannot replace the first deletion time.
  deletedAt_ = at;
  (void)IncrementVersion();
  detail::recordEvent(*this, events::MessageDeleted, ownerID_,
                      events::ChannelMessageDeletedPayload{.ChannelID = channelID_,
                                                           .MessageID = platformMessageID_,
                                                           .RemoteID = remoteID_,
                                                           .Platform = platform_,
                                                           .OwnerID = ownerID_});
  return base::Ok();
}

}  // namespace tolm::gateway::channel::entities
