// The inbound road of a channel: the client's events to stored domain events, history batches to the read model,
// and the account's contacts and groups as one snapshot stream.
#include <utility>

#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"
#include "gateway/internal/channel/services/gateway/whatsapp/inbound_media.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/history_sync.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "pellix/types/events/events.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::whatsapp {

bool PellixChannel::handleEvent(const pellix::events::Event& event) {
  namespace ev = pellix::events;
  const std::string id = instanceID_.String();
  log_.Debug("pellix raw event", {{"instanceId", id}, {"type", event.TypeName()}});
  // The stop context of the connection the event came on: media downloads and history batches end with it.
  const base::Context stop = stopContext();

  if (event.Is<ev::Connected>()) {
    setStatus(gateway::StatusConnected);
    log_.Info("pellix connected", {{"instanceId", id}});
  } else if (const auto* pair = event.As<ev::PairSuccess>()) {
    log_.Info("pellix pair success", {{"instanceId", id}, {"jid", pair->ID.String()}});
  } else if (event.Is<ev::StreamReplaced>() || event.Is<ev::Disconnected>()) {
    setStatus(gateway::StatusDisconnected);
  } else if (event.Is<ev::LoggedOut>()) {
    setStatus(gateway::StatusDisconnected);
    log_.Info("pellix logged out", {{"instanceId", id}});
    if (auto evictor = evictor_.lock()) {
      log_.Info("evicting channel from pool after logout — next connect starts a fresh session", {{"instanceId", id}});
      evictor->Remove(instanceID_);
    }
  }

  // A history batch is stored on the client's history task, before the client is told it was handled: the blob
  // it came in stays at the media host, and its notification unanswered, until its messages are committed.
  if (const auto* history = event.As<ev::HistorySync>(); history && !applyHistorySyncBatch(stop, history->Data)) {
    return false;
  }

  mapper::DomainEvents mapped = mapper::MapEvent(ownerID_, device_.get(), this, event, instanceID_);
  if (mapped.empty()) return true;
  // The channel stopped while the message's media was being fetched: the download was cut short, and the service
  // delivers the message again on the next connection, media and all, as long as it was not answered.
  if (const auto* message = event.As<ev::Message>();
      message && stop.Done() && mediaStore_ && downloadableMedia(message->Message.get())) {
    log_.Info("message left for redelivery: the channel stopped during its media download",
              {{"instanceId", id}, {"messageId", message->Info.ID}});
    return false;
  }
  log_.Info("channel domain events mapped", {{"instanceId", id},
                                             {"count", static_cast<uint64_t>(mapped.size())},
                                             {"firstEvent", mapped.front()->GetEventName()},
                                             {"ownerId", ownerID_}});
  // A failure withholds the client's answer: the service delivers the message again instead of the gateway losing it.
  if (base::Status s = saveEvents(base::Context::Background(), mapped); !s) {
    log_.Warn("failed to persist domain events",
              {{"instanceId", id}, {"count", static_cast<uint64_t>(mapped.size())}, {"error", s.error()}});
    return false;
  }
  return true;
}

bool PellixChannel::applyHistorySyncBatch(const base::Context& ctx,
                                          std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> data) {
  if (!messageProjRepo_ || !remoteProjRepo_ || !data) return true;
  const std::string id = instanceID_.String();
  auto records =
      mapper::BuildHistorySyncMessageRecords(device_.get(), data.get(), base::Time::Now().UTC(), instanceID_);
  if (records.empty()) return true;
  const auto total = static_cast<int64_t>(records.size());
  auto inserted = messageProjRepo_->UpsertAllIfNew(ctx, records);
  if (inserted.Err) {
    log_.Warn("history_sync: UpsertAllIfNew failed", {{"channelId", id}, {"total", total}, {"error", *inserted.Err}});
    return false;
  }
  if (base::Status s = remoteProjRepo_->ApplyHistoricalMessages(ctx, records); !s) {
    log_.Warn("history_sync: ApplyHistoricalMessages failed", {{"channelId", id}, {"error", s.error()}});
  }
  log_.Info("history_sync: messages projected",
            {{"channelId", id}, {"total", total}, {"inserted", inserted.Inserted}});
  if (inserted.Inserted <= 0) return true;
  contracts::ChannelMessagesSyncedPayload payload{.ChannelID = instanceID_,
                                                  .OwnerID = ownerID_,
                                                  .Total = static_cast<int32_t>(total),
                                                  .Inserted = static_cast<int32_t>(inserted.Inserted)};
  auto event = std::make_shared<const core::DomainEvent<contracts::ChannelMessagesSyncedPayload>>(core::NewDomainEvent(
      events::MessagesSynced, core::EntityID(instanceID_), core::OwnerID(ownerID_), std::move(payload)));
  if (base::Status s = saveEvents(ctx, {event}); !s) {
    log_.Warn("history_sync: failed to save messages_synced event", {{"channelId", id}, {"error", s.error()}});
  }
  return true;
}

std::string PellixChannel::LocateMedia(const WAWebProtobufsE2E::Message* message) {
  return inboundMedia_->LocateMedia(message);
}

base::Chan<gateway::ContactSnapshot> PellixChannel::StreamContactSnapshot(const base::Context& ctx) {
  base::Chan<gateway::ContactSnapshot> out;
  const bool started = tasks_.Go("contact snapshot", [this, ctx, out](const base::Context& group) {
    // The reader's context ends the stream, and so does this instance going away.
    auto [sendCtx, cancel] = ctx.WithCancel();
    auto stopWithChannel = group.OnDone(cancel);
    const std::string id = instanceID_.String();
    auto send = [&](gateway::ContactSnapshot item) { return out.Send(sendCtx, std::move(item)).has_value(); };
    bool open = true;

    if (device_ && device_->Contacts) {
      auto contacts = device_->Contacts->GetAllContacts(sendCtx);
      if (!contacts) {
        log_.Warn("snapshot: failed to fetch contacts", {{"channelId", id}, {"error", contacts.error()}});
      } else {
        for (const auto& [jid, info] : *contacts) {
          pellix::types::JID address = jid.ToNonAD();
          if (address.Server != pellix::types::DefaultUserServer) continue;
          std::string name = bestContactName(info);
          if (name.empty()) continue;
          if (!(open = send(gateway::ContactSnapshot{
                    .RemoteID = address.String(), .RemoteType = "USER", .Name = std::move(name), .Members = {}}))) {
            break;
          }
        }
      }
    }

    if (open && client_) {
      auto groups = client_->GetJoinedGroups(sendCtx);
      if (!groups) {
        log_.Warn("snapshot: failed to fetch groups", {{"channelId", id}, {"error", groups.error()}});
      } else {
        for (const auto& group_info : *groups) {
          if (group_info.Name.empty()) continue;
          std::vector<gateway::MemberSnapshot> members;
          for (const auto& participant : group_info.Participants) {
            pellix::types::JID member = resolvePN(device_.get(), participant.JID.ToNonAD()).ToNonAD();
            if (member.Server.empty()) continue;
            members.push_back(gateway::MemberSnapshot{.RemoteID = member.String(),
                                                      .IsAdmin = participant.IsAdmin || participant.IsSuperAdmin});
          }
          if (!send(gateway::ContactSnapshot{.RemoteID = group_info.JID.String(),
                                             .RemoteType = "GROUP",
                                             .Name = group_info.Name,
                                             .Members = std::move(members)})) {
            break;
          }
        }
      }
    }
    out.Close();
    cancel();
  });
  if (!started) out.Close();
  return out;
}

}  // namespace tolm::gateway::channel::whatsapp
