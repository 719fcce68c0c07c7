/*
 * Carries out reactions, typing presence, edits, deletions and platform lookups on a live channel.
 * Each handler first passes CheckMessagingChannel, which yields the stored record and the live
 * connection, and then makes one call on that connection. Errors from either step end the
 * operation and go back to the caller. Deleting a message goes one step further and saves a domain
 * event in a unit of work once the platform has accepted the deletion.
 */
#include "gateway/internal/channel/usecases/message_actions.h"

#include <utility>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::usecases {

namespace {
// Success defaults to false in the output types, so this helper is the one place here that turns
// it on; handlers call it only after their last step has succeeded.
template <class Out>
Out success() {
  Out out;
  out.Success = true;
  return out;
}
}  // namespace

base::Result<SendReactionOutput> SendReactionHandler::Execute(const base::Context& ctx,
                                                              const SendReactionInput& in) const {
  auto ch = CheckMessagingChannel(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  // Key names the message being reacted to. Its RemoteID is also the destination below, so a
  // reaction goes to the chat that holds the message.
  gateway::SendReactionContent content{
      .Key = {.RemoteID = in.RemoteID, .FromMe = in.FromMe, .ID = in.MessageID, .SenderID = in.SenderID},
      .Reaction = in.Reaction};
  auto sent = ch->live->SendMessage(ctx, {.To = in.RemoteID, .MessageType = contracts::MessageTypeReaction,
                                         .Content = std::move(content)});
  // The last argument is false because a reaction carries no media path. The ID of the sent
  // reaction is dropped, as the output only reports success.
  if (!sent) return base::Fail(MapSendError(sent.error(), "failed to send reaction message", false));
  return success<SendReactionOutput>();
}

base::Result<SendChatPresenceOutput> SendChatPresenceHandler::Execute(const base::Context& ctx,
                                                                      const SendChatPresenceInput& in) const {
  auto ch = CheckMessagingChannel(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  // Unlike a reaction, a presence failure is returned as it came, without MapSendError.
  if (base::Status s = ch->live->SendChatPresence(ctx, in.RemoteID, in.Presence); !s) return base::Fail(s.error());
  return success<SendChatPresenceOutput>();
}

base::Result<EditMessageOutput> EditMessageHandler::Execute(const base::Context& ctx,
                                                            const EditMessageInput& in) const {
  auto ch = CheckMessagingChannel(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  if (base::Status s = ch->live->EditMessage(ctx, in.RemoteID, in.MessageID, in.Text); !s) {
    return base::Fail(s.error());
  }
  return success<EditMessageOutput>();
}

base::Result<DeleteMessageOutput> DeleteMessageHandler::Execute(const base::Context& ctx,
                                                                const DeleteMessageInput& in) const {
  auto ch = CheckMessagingChannel(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  if (base::Status s = ch->live->DeleteMessage(ctx, in.RemoteID, in.MessageID); !s) return base::Fail(s.error());
  // The event takes its owner and platform from the stored channel, not from the request, whose
  // CallerOwnerID is only filled when known.
  const entities::Channel& stored = ch->stored;
  auto event = std::make_shared<const core::DomainEvent<events::ChannelMessageDeletedPayload>>(core::NewDomainEvent(
      events::MessageDeleted, core::EntityID(stored.ID), core::OwnerID(stored.OwnerID),
      events::ChannelMessageDeletedPayload{.ChannelID = stored.ID.UUID(),
                                           .MessageID = in.MessageID,
                                           .RemoteID = in.RemoteID,
                                           .Platform = stored.Platform,
                                           .OwnerID = stored.OwnerID}));
  // The message is gone on the platform: recording it no longer depends on the caller still waiting.
  base::Status s =
      uow_->Execute(ctx.WithoutCancel(), [&](const base::Context& tx) { return domainEventRepo_->Save(tx, event); });
  // A failure here means the event was not saved, while the message is already deleted on the
  // platform.
  if (!s) return base::Fail(s.error());
  return success<DeleteMessageOutput>();
}

base::Result<CheckIsOnPlatformOutput> CheckIsOnPlatformHandler::Execute(const base::Context& ctx,
                                                                        const CheckIsOnPlatformInput& in) const {
  // A missing list and an empty one get the same error, and the test runs before the channel check
  // so that such a request costs no lookup.
  if (!in.Identifiers || in.Identifiers->empty()) {
    return base::Fail(core::NewBaseError(errors::CodeEmptyNumberList, "identifiers list cannot be empty"));
  }
  auto ch = CheckMessagingChannel(ctx, *integrationRepo_, *pool_, in.ChannelID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  auto answers = ch->live->CheckIsOnPlatform(ctx, *in.Identifiers);
  if (!answers) return base::Fail(answers.error());
  CheckIsOnPlatformOutput out;
  // Results follow the order and number of the answers received; they are not matched against the
  // requested identifiers.
  for (const auto& a : *answers) {
    out.Results.push_back({.Identifier = a.Identifier, .IsOnPlatform = a.IsOnPlatform, .PlatformID = a.PlatformID});
  }
  return out;
}

}  // namespace tolm::gateway::channel::usecases
