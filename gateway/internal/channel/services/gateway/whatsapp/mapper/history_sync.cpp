// History-sync batches: the progress event, and the rows of their messages.
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/history_sync.h"

#include <limits>

#include "base/duration.h"
#include "gateway/contracts/enums.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/records/history_row_id.h"
#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/content.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/mapping.h"
#include "pellix/types/servers.h"
#include "pellix/util/bytes.h"
#include "pellix/util/hashutil/hashutil.h"

namespace tolm::gateway::channel::whatsapp::mapper {

namespace {

using HS = WAWebProtobufsHistorySync::HistorySync;

// The plain phone address of an address text, without device; nullopt when the text is no address with a server.
std::optional<std::string> plainAddress(const pellix::store::Device* device, std::string_view text) {
  auto jid = pellix::types::ParseJID(text);
  if (!jid || jid->Server.empty()) return std::nullopt;
  return jidutil::StripDeviceSuffix(resolvePN(device, *jid).ToNonAD().String());
}

// The text of a history address as the batch gives it, agent and device dropped; nullopt when it is no address
// with a server.
std::optional<std::string> givenAddress(std::string_view text) {
  auto jid = pellix::types::ParseJID(text);
  if (!jid || jid->Server.empty()) return std::nullopt;
  return jid->ToNonAD().String();
}

// A SHA-256 of the batch, in hex: the one its notification gives the blob, else one of the inline payload that
// carried it, else (a batch handed over without its notification) one of the batch as decoded.
std::string batchDigest(const pellix::events::HistorySync& ev) {
  const auto* n = ev.Notification.get();
  if (n != nullptr && !n->filesha256().empty()) return pellix::Hex(pellix::AsBytes(n->filesha256()));
  if (n != nullptr && !n->initialhistbootstrapinlinepayload().empty()) {
    return pellix::Hex(pellix::hashutil::SHA256(pellix::AsBytes(n->initialhistbootstrapinlinepayload())));
  }
  return pellix::Hex(pellix::hashutil::SHA256(pellix::AsBytes(ev.Data->SerializeAsString())));
}

}  // namespace

// Only the initial and the recent transfer report progress; the other kinds still carry messages.
DomainEvents mapHistorySync(const Input& in, const pellix::events::HistorySync& ev) {
  if (!ev.Data) return {};
  contracts::HistorySyncType type;
  switch (ev.Data->has_synctype() ? ev.Data->synctype() : HS::INITIAL_BOOTSTRAP) {
    case HS::INITIAL_BOOTSTRAP:
      type = contracts::HistorySyncTypeInitial;
      break;
    case HS::RECENT:
      type = contracts::HistorySyncTypeRecent;
      break;
    default:
      return {};
  }
  events::ChannelGatewayHistorySyncPayload p{.ChannelID = in.instance,
                                             .OwnerID = in.Owner(),
                                             .HistorySyncType = std::move(type),
                                             .Percent = ev.Data->has_progress() ? ev.Data->progress() : 0};
  // Named after the batch, not the clock: a batch handled again (its messages committed, the client's answer
  // lost) stores no second progress event, and the daemon gets one progress report for it.
  const std::string batch = batchDigest(ev);
  return {BuildKeyed(in, events::GatewayHistorySync, {batch}, std::move(p))};
}

std::vector<records::Message> BuildHistorySyncMessageRecords(const pellix::store::Device* device,
                                                                 const WAWebProtobufsHistorySync::HistorySync* data,
                                                                 const base::Time& batchTime,
                                                                 const base::Uuid& instanceID) {
  std::vector<records::Message> out;
  if (data == nullptr) return out;
  base::Time observedAt = batchTime;
  for (const auto& conversation : data->conversations()) {
    if (!conversation.has_id() || conversation.id().empty()) continue;
    auto jid = pellix::types::ParseJID(conversation.id());
    if (!jid || jid->Server.empty()) continue;
    if (jid->Server == pellix::types::BroadcastServer || jid->Server == pellix::types::NewsletterServer) continue;
    const std::string remoteID = jidutil::StripDeviceSuffix(resolvePN(device, *jid).ToNonAD().String());
    const std::string chatKey = jid->ToNonAD().String();
    for (const auto& entry : conversation.messages()) {
      if (!entry.has_message()) continue;
      auto record = buildHistoryMessageRecord(device, remoteID, &entry.message(), batchTime, instanceID, observedAt);
      if (!record) continue;
      // Named after the message as the batch names it, before any translation through the LID map, which may
      // learn a number between two deliveries of one batch.
      const auto& info = entry.message();
      std::optional<std::string> senderKey;
      if (info.has_participant() && !info.participant().empty()) senderKey = givenAddress(info.participant());
      const std::optional<pellix::types::JID> own = device != nullptr ? device->GetID() : std::nullopt;
      if (!senderKey && info.key().fromme() && own && !own->IsEmpty()) senderKey = own->ToNonAD().String();
      record->ID = records::HistoryRowID(record->ChannelID, chatKey, senderKey.value_or(chatKey),
                                         record->PlatformMessageID);
      out.push_back(std::move(*record));
      observedAt = observedAt.Add(std::chrono::microseconds(1));
    }
  }
  return out;
}

std::optional<records::Message> buildHistoryMessageRecord(const pellix::store::Device* device,
                                                              std::string_view remoteID,
                                                              const WAWebProtobufsWeb::WebMessageInfo* info,
                                                              const base::Time& batchTime,
                                                              const base::Uuid& instanceID,
                                                              const base::Time& observedAt) {
  if (info == nullptr || !info->has_key() || info->key().id().empty()) return std::nullopt;
  ExtractedContent extracted = extractMessageContent(info->has_message() ? &info->message() : nullptr, "");
  if (IsMarker(extracted.type)) return std::nullopt;
  const bool fromMe = info->key().fromme();

  std::optional<std::string> sender;
  if (info->has_participant() && !info->participant().empty()) sender = plainAddress(device, info->participant());
  const std::optional<pellix::types::JID> own = device != nullptr ? device->GetID() : std::nullopt;
  if (!sender && fromMe && own && !own->IsEmpty()) {
    sender = jidutil::StripDeviceSuffix(resolvePN(device, *own).ToNonAD().String());
  }

  base::Time occurredAt = batchTime;
  if (info->has_messagetimestamp()) {
    const uint64_t ts = info->messagetimestamp();
    occurredAt = base::Time::Unix(static_cast<int64_t>(std::min<uint64_t>(ts, std::numeric_limits<int64_t>::max())));
  }
  records::Message m;
  m.ChannelID = instanceID.String();
  m.RemoteID = std::string(remoteID);
  m.PlatformMessageID = info->key().id();
  m.Direction = fromMe ? contracts::DirectionSent : contracts::DirectionReceived;
  m.Platform = contracts::PlatformWhatsApp;
  m.SenderRemoteID = sender.value_or(std::string(remoteID));
  m.MessageType = std::move(extracted.type);
  m.Content = std::move(extracted.content);
  m.OccurredAt = occurredAt;
  m.ObservedAt = observedAt;
  m.DeliveredAt = occurredAt;
  m.ID = base::Uuid::NewV4().String();  // BuildHistorySyncMessageRecords names the rows of a batch
  return m;
}

}  // namespace tolm::gateway::channel::whatsapp::mapper
