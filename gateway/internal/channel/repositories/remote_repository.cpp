#include "gateway/internal/channel/repositories/remote_repository.h"

#include <string>
#include <utility>

#include "base/sqlite/errors.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"

namespace tolm::gateway::channel::repositories {

namespace {

namespace gen = shared::sqlite::gen;

base::Error wrap(std::string_view what, const base::Error& cause) {
  return base::Error::Wrap("sqlite remote repo: " + std::string(what), cause);
}

constexpr std::string_view kUpsertRemote =
    "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, deleted_at, pinned_at, archived, "
    "mute_expiration, marked_as_unread, name, created_at, updated_at, version) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', ?10, ?11, 1) "
    "ON CONFLICT(channel_id, remote_id) DO UPDATE SET type = excluded.type, deleted_at = excluded.deleted_at, "
    "pinned_at = excluded.pinned_at, archived = excluded.archived, mute_expiration = excluded.mute_expiration, "
    "marked_as_unread = excluded.marked_as_unread, updated_at = excluded.updated_at, "
    "version = gateway_remotes.version + 1";

}  // namespace

const base::Uuid& remoteNamespace() {
  static const base::Uuid ns = *base::Uuid::Parse("7f8e3d2c-1a4b-5c6d-8e9f-0a1b2c3d4e5f");
  return ns;
}

base::Uuid RemoteEntityID(std::string_view channelID, std::string_view remoteID) {
  std::string name;
  name.reserve(channelID.size() + 1 + remoteID.size());
  name.append(channelID).append("|").append(remoteID);
  return base::Uuid::NewV5(remoteNamespace(), std::string_view(name));
}

SqliteRemoteRepository::SqliteRemoteRepository(std::shared_ptr<shared::sqlite::Handles> store,
                                               std::shared_ptr<DomainEventRepository> domainEventRepo)
    : store_(std::move(store)), domainEventRepo_(std::move(domainEventRepo)) {}

base::Result<std::optional<entities::Remote>> SqliteRemoteRepository::Find(const base::Context& ctx,
                                                                            std::string_view channelID,
                                                                            std::string_view remoteID) {
  auto row = gen::New(store_->For(ctx))
                 .GetGatewayRemoteAggregate(ctx, {.ChannelID = std::string(channelID),
                                                  .RemoteID = std::string(remoteID)});
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return std::optional<entities::Remote>();
    return base::Fail(wrap("find", row.error()));
  }
  auto channel = base::Uuid::Parse(channelID);
  if (!channel) return base::Fail(wrap("parse channel_id " + base::Quote(channelID), channel.error()));
  return std::optional<entities::Remote>(
      entities::ReconstructRemote({.ID = RemoteEntityID(channelID, remoteID),
                                   .ChannelID = *channel,
                                   .RemoteID = std::string(remoteID),
                                   .RemoteType = row->Type,
                                   .OwnerID = row->OwnerID,
                                   .Platform = row->Platform,
                                   .DeletedAt = base::TimePtrFromMillis(row->DeletedAt),
                                   .PinnedAt = base::TimePtrFromMillis(row->PinnedAt),
                                   .Archived = row->Archived != 0,
                                   .MuteExpiration = base::TimePtrFromMillis(row->MuteExpiration),
                                   .MarkedAsUnread = row->MarkedAsUnread != 0,
                                   .CreatedAt = base::TimeFromMillis(row->CreatedAt),
                                   .UpdatedAt = base::TimeFromMillis(row->UpdatedAt),
                                   .Version = row->Version}));
}

base::Status SqliteRemoteRepository::Save(const base::Context& ctx, entities::Remote& remote) {
  DomainEvents events = remote.PullDomainEvents();
  if (!events.empty()) {
    if (auto s = domainEventRepo_->SaveAll(ctx, events); !s) return base::Fail(wrap("save domain events", s.error()));
  }
  auto r = store_->For(ctx).Exec(ctx, kUpsertRemote, remote.ChannelID().String(), remote.RemoteID(),
                                 remote.RemoteType(), remote.Platform(), base::NullMillis(remote.DeletedAt()),
                                 base::NullMillis(remote.PinnedAt()), remote.Archived(),
                                 base::NullMillis(remote.MuteExpiration()), remote.MarkedAsUnread(),
                                 base::Millis(remote.CreatedAt), base::Millis(base::Time::Now()));
  if (!r) return base::Fail(wrap("upsert", r.error()));
  return base::Ok();
}

}  // namespace tolm::gateway::channel::repositories
