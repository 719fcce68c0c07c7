#include "gateway/internal/channel/projections/projectors/message_projector.h"

#include <optional>
#include <utility>

#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/unmarshal_domain_event.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::projectors {

namespace {

using core::UnmarshalDomainEvent;

base::Time now() { return base::Time::Now().UTC(); }

template <class P>
records::Message newMessage(const P& p, const char* direction) {
  return records::Message{.ID = p.InternalMessageID.String(),
                              .ChannelID = p.ChannelID.String(),
                              .RemoteID = p.RemoteID,
                              .PlatformMessageID = p.MessageID,
                              .Direction = direction,
                              .Platform = p.Platform,
                              .SenderRemoteID = p.SenderID,
                              .MessageType = p.MessageType,
                              .Content = p.Content,
                              .OccurredAt = p.OccurredAt,
                              .ObservedAt = p.ObservedAt};
}

}  // namespace

MessageProjector::MessageProjector(std::shared_ptr<repositories::MessageProjectionRepository> repo,
                                   std::shared_ptr<repositories::RemoteProjectionRepository> remotes,
                                   std::shared_ptr<core::unitofwork::UnitOfWork> uow,
                                   std::shared_ptr<PhoneAddresses> phones, base::log::Logger logger)
    : repo_(std::move(repo)),
      remotes_(std::move(remotes)),
      uow_(std::move(uow)),
      phones_(std::move(phones)),
      log_(std::move(logger)) {}

std::shared_ptr<MessageProjector> NewMessageProjector(std::shared_ptr<repositories::MessageProjectionRepository> repo,
                                                      std::shared_ptr<repositories::RemoteProjectionRepository> remotes,
                                                      std::shared_ptr<core::unitofwork::UnitOfWork> uow,
                                                      std::shared_ptr<PhoneAddresses> phones,
                                                      base::log::Logger logger) {
  return std::make_shared<MessageProjector>(std::move(repo), std::move(remotes), std::move(uow), std::move(phones),
                                            std::move(logger));
}

std::vector<std::string> MessageProjector::EventNames() const {
  return {events::MessageReceived,  events::MessageSent,      events::MessageEdited,
          events::MessageDeleted,   events::MessageDelivered, events::MessageSeen};
}

base::Status MessageProjector::Handle(const base::Context& ctx, const core::DomainEventI& event) {
  const std::string name = event.GetEventName();
  if (name == events::MessageReceived) return handleReceived(ctx, event);
  if (name == events::MessageSent) return handleSent(ctx, event);
  if (name == events::MessageEdited) return handleEdited(ctx, event);
  if (name == events::MessageDeleted) return handleDeleted(ctx, event);
  if (name == events::MessageDelivered) return handleDelivered(ctx, event);
  if (name == events::MessageSeen) return handleSeen(ctx, event);
  return base::Ok();
}

// A received or an own sent message becomes a new row; a repeated delivery finds it there and changes nothing.
// A received message is counted on its chat in the same transaction as its row, once: with a new row, or with the
// row a history batch stored first for it, which then takes the live message's id. A delivery repeated after a
// crash (the event handled, its processed mark not yet written) finds the row under its id and counts nothing more.
template <class P>
base::Status MessageProjector::insertNew(const base::Context& ctx, const core::DomainEventI& event,
                                         const char* direction, const char* duplicateText) {
  auto ev = UnmarshalDomainEvent<P>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  // Messages of internal channels are not kept in the read model.
  if (p.Platform == contracts::PlatformInternal) return base::Ok();
  const records::Message message = newMessage(p, direction);
  return detail::inUnit(uow_, ctx, [&](const base::Context& tx) -> base::Status {
    const bool received = message.Direction == contracts::DirectionReceived;
    auto inserted = repo_->InsertIfNew(tx, message);
    if (!inserted) return base::Fail(inserted.error());
    if (!*inserted) {
      base::Result<bool> taken = false;
      if (received) taken = takeOverHistoryRow(tx, message);
      if (!taken) return base::Fail(taken.error());
      if (!*taken) {
        log_.Debug(duplicateText, {{"channelId", p.ChannelID.String()}, {"messageId", p.MessageID}});
        return base::Ok();
      }
    }
    if (!received) return base::Ok();
    if (auto s = remotes_->ApplyLatestMessage(tx, message); !s) {
      log_.Log(base::log::FailureLevel(tx, s.error(), base::log::Level::kWarn),
               "failed to apply latest message on message_received",
                {{"channelId", message.ChannelID}, {"remoteId", message.RemoteID}, {"error", s.error()}});
      return s;
    }
    return base::Ok();
  });
}

// The row a history batch stored for this very message takes the live message's id, the one its integration event
// names, and its chat and sender, and so marks the message as counted. The row is this message's when it holds the
// same platform id and names the same chat and sender, in either address form: the batch may have stored a LID
// whose number the map learned since, or the contact snapshot may have rewritten the row's chat to the number. Any
// other row under the platform id is left alone and false returned: a row stored live (a second live event of one
// message under another internal id), one that a live message took over already, or one of another chat or sender
// that reuses the id.
base::Result<bool> MessageProjector::takeOverHistoryRow(const base::Context& tx, const records::Message& message) {
  auto row = repo_->FindHistoryRow(tx, message.ChannelID, message.PlatformMessageID);
  if (!row) return base::Fail(row.error());
  if (!*row) return false;
  const records::Message& stored = **row;
  if (stored.Direction != contracts::DirectionReceived) return false;
  // Both sides in their phone forms, compared only when the forms differ.
  auto same = [&](const std::string& a, const std::string& b) -> base::Result<bool> {
    if (a == b) return true;
    auto pa = phones_->PhoneOf(tx, message.ChannelID, a);
    if (!pa) return base::Fail(pa.error());
    auto pb = phones_->PhoneOf(tx, message.ChannelID, b);
    if (!pb) return base::Fail(pb.error());
    return *pa == *pb;
  };
  for (const auto& [a, b] : {std::pair{&stored.RemoteID, &message.RemoteID},
                             std::pair{&stored.SenderRemoteID, &message.SenderRemoteID}}) {
    auto equal = same(*a, *b);
    if (!equal) return base::Fail(equal.error());
    if (!*equal) return false;
  }
  if (auto s = repo_->AdoptHistoryRow(tx, stored.ID, message.ID, message.RemoteID, message.SenderRemoteID); !s) {
    return base::Fail(s.error());
  }
  if (auto s = remotes_->RenamePreviewMessage(tx, stored.ChannelID, stored.RemoteID, stored.ID, message.ID); !s) {
    return base::Fail(s.error());
  }
  return true;
}

base::Status MessageProjector::handleReceived(const base::Context& ctx, const core::DomainEventI& event) {
  return insertNew<contracts::ChannelMessageReceivedPayload>(ctx, event, contracts::DirectionReceived,
                                                              "message_received already projected (duplicate)");
}

base::Status MessageProjector::handleSent(const base::Context& ctx, const core::DomainEventI& event) {
  return insertNew<events::ChannelMessageSentPayload>(ctx, event, contracts::DirectionSent,
                                                      "message_sent already projected (duplicate)");
}

base::Status MessageProjector::handleEdited(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<events::ChannelMessageEditedPayload>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  return detail::inUnit(uow_, ctx, [&](const base::Context& tx) -> base::Status {
    auto row = repo_->FindByPlatformID(tx, p.ChannelID.String(), p.MessageID);
    if (!row) return base::Fail(row.error());
    if (!*row) {
      log_.Warn("message not found for edit projection",
                {{"channelId", p.ChannelID.String()}, {"messageId", p.MessageID}});
      return base::Ok();
    }
    (*row)->ApplyEdited(p.Content, base::Time::Unix(p.Timestamp));
    return repo_->Save(tx, **row);
  });
}

base::Status MessageProjector::handleDeleted(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<events::ChannelMessageDeletedPayload>(event);
  if (!ev) return base::Fail(ev.error());
  const auto& p = ev->Payload;
  return detail::inUnit(uow_, ctx, [&](const base::Context& tx) -> base::Status {
    auto row = repo_->FindByPlatformID(tx, p.ChannelID.String(), p.MessageID);
    if (!row) return base::Fail(row.error());
    if (!*row) {
      log_.Warn("message not found for delete projection",
                {{"channelId", p.ChannelID.String()}, {"messageId", p.MessageID}});
      return base::Ok();
    }
    (*row)->ApplySoftDelete(now());
    return repo_->Save(tx, **row);
  });
}

namespace {

// Both receipt kinds: every listed message that is projected gets the receipt, the rest are skipped.
template <class P, class Update>
base::Status applyReceipts(repositories::MessageProjectionRepository& repo, const base::log::Logger& log,
                           const base::Context& ctx, const P& p, const char* watermarkLine, const char* missingLine,
                           Update update) {
  if (!p.MessageIDs || p.MessageIDs->empty()) {
    log.Debug(watermarkLine, {{"channelId", p.ChannelID.String()}, {"remoteId", p.RemoteID}});
    return base::Ok();
  }
  const base::Time at = base::Time::Unix(p.Timestamp);
  for (const auto& id : *p.MessageIDs) {
    auto row = repo.FindByPlatformID(ctx, p.ChannelID.String(), id);
    if (!row) return base::Fail(row.error());
    if (!*row) {
      log.Debug(missingLine, {{"channelId", p.ChannelID.String()}, {"messageId", id}});
      continue;
    }
    if (auto s = update((*row)->ID, at); !s) return s;
  }
  return base::Ok();
}

}  // namespace

base::Status MessageProjector::handleDelivered(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<contracts::ChannelMessageDeliveredPayload>(event);
  if (!ev) return base::Fail(ev.error());
  return applyReceipts(*repo_, log_, ctx, ev->Payload,
                       "message_delivered carries no message IDs (watermark-only) — skipping projection",
                       "message not found for delivered projection (may not be projected yet)",
                       [&](const std::string& id, base::Time at) { return repo_->UpdateDelivered(ctx, id, at); });
}

base::Status MessageProjector::handleSeen(const base::Context& ctx, const core::DomainEventI& event) {
  auto ev = UnmarshalDomainEvent<contracts::ChannelMessageSeenPayload>(event);
  if (!ev) return base::Fail(ev.error());
  return applyReceipts(*repo_, log_, ctx, ev->Payload,
                       "message_seen carries no message IDs (watermark-only) — skipping projection",
                       "message not found for seen projection (may not be projected yet)",
                       [&](const std::string& id, base::Time at) { return repo_->UpdateSeen(ctx, id, at); });
}

}  // namespace tolm::gateway::channel::projectors
