// Received and own messages.
#include <initializer_list>
#include <string_view>

#include "base/uuid.h"
#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/events/platform_data.h"
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/content.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp::mapper {

DomainEvents mapMessage(const Input& in, const pellix::events::Message& ev) {
  // Media is fetched before any filter, so a status update's media is stored although the update maps to nothing.
  const std::string path = in.locator != nullptr ? in.locator->LocateMedia(ev.Message.get()) : std::string();
  ExtractedContent extracted = extractMessageContent(ev.Message.get(), path);
  if (IsMarker(extracted.type)) return {};
  const auto& info = ev.Info;
  if (info.Chat.Server == pellix::types::BroadcastServer) return {};

  const std::string remoteID = addressText(in, info.Chat);
  const std::string senderID = addressText(in, info.Sender);
  // A message's event is stored under an identifier that follows the message as the service keys it (its chat,
  // sender and id), not the clock: when one message is handled a second time (the process ended between the commit
  // of its events and the client's clearing of its buffered plaintext, or a handler abandoned by a restart
  // committed while the new one handled the copy delivered again), the second event finds the first one's
  // identifier taken and is not stored. A different message that reuses the id in another chat, or from another
  // member of a group, is another event. The key takes chat and sender as the node names them, not the payload's
  // phone addresses: the LID map may learn a number between two handlings of one node.
  // A one-to-one chat is the peer: the sender, or the recipient of an own message; a group has no alternate.
  // An alternate the client filled in from its map is not the node's: the map may not have known it on another
  // handling of the same node.
  const JID senderAlt = info.SenderAltFromMap ? JID{} : info.SenderAlt;
  const JID& chatAlternate = info.IsFromMe ? info.RecipientAlt : senderAlt;
  const std::string chatKey = nodeAddressText(info.Chat, chatAlternate);
  const std::string senderKey = nodeAddressText(info.Sender, senderAlt);
  const std::initializer_list<std::string_view> key{chatKey, senderKey, info.ID};
  const base::Uuid internalID = base::Uuid::NewV4();
  const int64_t timestamp = info.Timestamp.Unix();
  const base::Time occurredAt = base::Time::Unix(timestamp);
  const base::Time observedAt = in.Now();

  if (info.IsFromMe) {
    events::ChannelMessageSentPayload p{
        .ChannelID = in.instance,
        .MessageID = info.ID,
        .InternalMessageID = internalID,
        .RemoteID = remoteID,
        .SenderID = senderID,
        .IsGroup = info.IsGroup,
        .Timestamp = timestamp,
        .OccurredAt = occurredAt,
        .ObservedAt = observedAt,
        .MessageType = std::move(extracted.type),
        .Content = std::move(extracted.content),
        .Platform = contracts::PlatformWhatsApp,
        .PlatformData = {marshalPlatformData(events::WhatsAppChannelMessageSentPlatformData{.IsGroup = info.IsGroup})},
        .OwnerID = in.Owner()};
    return {BuildKeyed(in, events::MessageSent, key, std::move(p))};
  }
  // The view-once extension wrapper does not count as view-once.
  const events::WhatsAppChannelMessageReceivedPlatformData platform{.IsEphemeral = ev.IsEphemeral,
                                                                    .IsViewOnce = ev.IsViewOnce || ev.IsViewOnceV2,
                                                                    .IsGroup = info.IsGroup,
                                                                    .PushName = info.PushName};
  contracts::ChannelMessageReceivedPayload p{.ChannelID = in.instance,
                                             .MessageID = info.ID,
                                             .InternalMessageID = internalID,
                                             .RemoteID = remoteID,
                                             .SenderID = senderID,
                                             .FromMe = false,
                                             .Author = contracts::MessageAuthorHuman,
                                             .IsGroup = info.IsGroup,
                                             .Timestamp = timestamp,
                                             .OccurredAt = occurredAt,
                                             .ObservedAt = observedAt,
                                             .MessageType = std::move(extracted.type),
                                             .Content = std::move(extracted.content),
                                             .Platform = contracts::PlatformWhatsApp,
                                             .PlatformData = {marshalPlatformData(platform)},
                                             .OwnerID = in.Owner()};
  return {BuildKeyed(in, events::MessageReceived, key, std::move(p))};
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
