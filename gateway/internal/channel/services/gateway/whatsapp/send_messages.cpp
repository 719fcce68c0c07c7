// Sending, editing and deleting messages, and the stored record of what was sent.
#include <fmt/format.h>

#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/events/platform_data.h"
#include "gateway/internal/channel/services/gateway/errors.h"
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"
#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "gateway/internal/channel/services/gateway/whatsapp/persist_content.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp {

// The address is parsed before the message is built, so a bad one is refused before any media is
// resolved. Once the client has sent the message, nothing below turns the result into an error: a
// caller that saw a failure there might send the same message twice.
base::Result<gateway::SendMessageResult> PellixChannel::SendMessage(const base::Context& ctx,
                                                                    const gateway::SendMessageParams& params) {
  auto to = parseOrBuildJID(params.To);
  if (!to) {
    // The text joins both errors, as in "invalid remote_id: unexpected number of dots in JID",
    // while the cause lets callers test for ErrInvalidRemoteID with Is().
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", gateway::ErrInvalidRemoteID.Text(), to.error().Text()), gateway::ErrInvalidRemoteID));
  }
  auto message = buildMessage(ctx, params);
  if (!message) return base::Fail(message.error());
  auto [resp, sent] = client_->SendMessage(ctx, *to, *message);
  if (!sent) return base::Fail(base::Error::Wrap("failed to send message", sent.error()));

  // The address as the caller gave it, without device or agent parts; LIDs stay LIDs.
  const std::string remoteID = jidutil::StripDeviceSuffix(to->ToNonAD().String());
  // A response without a time gives Timestamp 0, and the event's OccurredAt, derived from it, is
  // then the start of 1970.
  gateway::SendMessageResult result{
      .MessageID = resp.ID,
      .Timestamp = resp.Timestamp.IsZero() ? 0 : resp.Timestamp.Unix(),
      .PersistContent = buildPersistContent(params),
  };
  emitMessageSent(ctx, remoteID, params.MessageType, result);
  return result;
}

base::Status PellixChannel::saveEvents(const base::Context& ctx,
                                       const std::vector<core::repositories::DomainEventPtr>& events) {
  // Outside a transaction each of the repository's inserts would commit alone: two waits for the write lock and two
  // syncs per event, and a failure between them would keep an event that never reaches the outbox.
  if (!uow_) return domainEventRepo_->SaveAll(ctx, events);
  // SaveAll must get tx, the context Execute hands in, and not ctx; otherwise the inserts would
  // not belong to the transaction.
  return uow_->Execute(ctx, [&](const base::Context& tx) { return domainEventRepo_->SaveAll(tx, events); });
}

// Returns nothing because the message has already left: a failed save is logged as a warning and
// the send still counts as successful.
void PellixChannel::emitMessageSent(const base::Context& ctx, const std::string& remoteID,
                                    const contracts::MessageType& messageType,
                                    const gateway::SendMessageResult& result) {
  // The "@" makes the whole server part match, not just the end of a longer name.
  const bool isGroup = remoteID.ends_with(std::string("@") + std::string(pellix::types::GroupServer));
  // InternalMessageID is a fresh random UUID, unrelated to the MessageID of the response.
  // OccurredAt comes from the response's time in whole seconds and ObservedAt from the local
  // clock, so the two can differ in either direction.
  events::ChannelMessageSentPayload payload{
      .ChannelID = instanceID_,
      .MessageID = result.MessageID,
      .InternalMessageID = base::Uuid::NewV4(),
      .RemoteID = remoteID,
      .SenderID = GetOwnerRemoteID(),
      .IsGroup = isGroup,
      .Timestamp = result.Timestamp,
      .OccurredAt = base::Time::Unix(result.Timestamp).UTC(),
      .ObservedAt = base::Time::Now().UTC(),
      .MessageType = messageType,
      .Content = result.PersistContent,
      .Platform = contracts::PlatformWhatsApp,
      .PlatformData = {.text = marshalPlatformData(events::WhatsAppChannelMessageSentPlatformData{.IsGroup = isGroup})},
      .OwnerID = ownerID_,
  };
  auto event = std::make_shared<const core::DomainEvent<events::ChannelMessageSentPayload>>(core::NewDomainEvent(
      "channel.message_sent", core::EntityID(instanceID_), core::OwnerID(ownerID_), std::move(payload)));
  if (auto saved = saveEvents(ctx, {event}); !saved) {
    log_.Warn("send_message: failed to emit message_sent event",
              {{"channelId", instanceID_.String()}, {"messageId", result.MessageID}, {"error", saved.error()}});
  }
}

// An edit is itself a message, sent to the chat and pointing at messageID. It goes straight
// through the client, so no "channel.message_sent" event is stored for it; the same holds for
// DeleteMessage.
base::Status PellixChannel::EditMessage(const base::Context& ctx, const std::string& chatID,
                                        const std::string& messageID, const std::string& newText) {
  auto chat = parseOrBuildJID(chatID);
  if (!chat) return base::Fail(base::Error::Wrap("invalid JID", chat.error()));
  WAWebProtobufsE2E::Message content;
  content.set_conversation(newText);
  auto edit = client_->BuildEdit(*chat, messageID, content);
  auto [resp, sent] = client_->SendMessage(ctx, *chat, edit);
  return sent;
}

base::Status PellixChannel::DeleteMessage(const base::Context& ctx, const std::string& chatID,
                                          const std::string& messageID) {
  auto chat = parseOrBuildJID(chatID);
  if (!chat) return base::Fail(base::Error::Wrap("invalid JID", chat.error()));
  // The empty sender makes the revoke name one of the channel's own messages: its key goes out
  // with fromMe set.
  auto revoke = client_->BuildRevoke(*chat, pellix::types::JID{}, messageID);
  auto [resp, sent] = client_->SendMessage(ctx, *chat, revoke);
  return sent;
}

}  // namespace tolm::gateway::channel::whatsapp
