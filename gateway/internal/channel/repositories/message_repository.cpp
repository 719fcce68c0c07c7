#include "gateway/internal/channel/repositories/message_repository.h"

#include <string>
#include <utility>

#include "base/sqlite/errors.h"
#include "gateway/contracts/enums.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"

namespace tolm::gateway::channel::repositories {

namespace {

namespace gen = shared::sqlite::gen;

base::Error wrap(std::string_view what, const base::Error& cause) {
  return base::Error::Wrap("sqlite message repo: " + std::string(what), cause);
}

constexpr std::string_view kUpsertMessage =
    "INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, direction, platform, "
    "sender_remote_id, message_type, content, occurred_at, observed_at, edited_at, deleted_at, version) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, ?9, ?10, ?11, ?12, 1) "
    "ON CONFLICT(id) DO UPDATE SET content = excluded.content, edited_at = excluded.edited_at, "
    "deleted_at = excluded.deleted_at, version = gateway_messages.version + 1";

}  // namespace

SqliteMessageRepository::SqliteMessageRepository(std::shared_ptr<shared::sqlite::Handles> store,
                                                 std::shared_ptr<DomainEventRepository> domainEventRepo)
    : store_(std::move(store)), domainEventRepo_(std::move(domainEventRepo)) {}

base::Result<std::optional<entities::Message>> SqliteMessageRepository::Find(const base::Context& ctx,
                                                                              std::string_view messageID) {
  auto row = gen::New(store_->For(ctx)).GetGatewayMessage(ctx, messageID);
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return std::optional<entities::Message>();
    return base::Fail(wrap("find", row.error()));
  }
  auto id = base::Uuid::Parse(row->ID);
  if (!id) return base::Fail(wrap("parse id " + base::Quote(row->ID), id.error()));
  auto channelID = base::Uuid::Parse(row->ChannelID);
  if (!channelID) return base::Fail(wrap("parse channel_id " + base::Quote(row->ChannelID), channelID.error()));
  const base::Time observed = base::TimeFromMillis(row->ObservedAt);
  std::string type = row->MessageType.value_or("");
  if (type.empty()) type = contracts::MessageTypeText;
  return std::optional<entities::Message>(entities::ReconstructMessage({.ID = *id,
                                                                        .ChannelID = *channelID,
                                                                        .RemoteID = row->RemoteID,
                                                                        .PlatformMessageID = row->PlatformMessageID,
                                                                        .Direction = row->Direction,
                                                                        .Content = {row->Content},
                                                                        .OwnerID = "",
                                                                        .OccurredAt = base::TimeFromMillis(row->OccurredAt),
                                                                        .EditedAt = base::TimePtrFromMillis(row->EditedAt),
                                                                        .DeletedAt = base::TimePtrFromMillis(row->DeletedAt),
                                                                        .CreatedAt = observed,
                                                                        .UpdatedAt = observed,
                                                                        .Version = row->Version,
                                                                        .SenderRemoteID = row->SenderRemoteID,
                                                                        .Platform = row->Platform,
                                                                        .MessageType = type}));
}

base::Status SqliteMessageRepository::Save(const base::Context& ctx, entities::Message& message) {
  DomainEvents events = message.PullDomainEvents();
  if (!events.empty()) {
    if (auto s = domainEventRepo_->SaveAll(ctx, events); !s) return base::Fail(wrap("save domain events", s.error()));
  }
  std::optional<std::string> type;
  if (!message.MessageType().empty()) type = message.MessageType();
  auto r = store_->For(ctx).Exec(ctx, kUpsertMessage, message.ID.String(), message.ChannelID().String(),
                                 message.RemoteID(), message.PlatformMessageID(), message.Direction(),
                                 message.Platform(), type, message.Content().text, base::Millis(message.OccurredAt()),
                                 base::Millis(base::Time::Now()), base::NullMillis(message.EditedAt()),
                                 base::NullMillis(message.DeletedAt()));
  if (!r) return base::Fail(wrap("upsert", r.error()));
  return base::Ok();
}

}  // namespace tolm::gateway::channel::repositories
