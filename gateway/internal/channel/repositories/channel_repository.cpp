#include "gateway/internal/channel/repositories/channel_repository.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/sqlite/errors.h"
#include "base/json/record.h"
#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/platform_data.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"

namespace tolm::gateway::channel::repositories {

namespace {

namespace gen = shared::sqlite::gen;

constexpr std::string_view kUpsertChannel =
    "INSERT INTO gateway_channels (id, owner_id, platform, name, owner_remote_id, credentials, status, created_at, "
    "updated_at, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(id) DO UPDATE SET owner_id = excluded.owner_id, platform = excluded.platform, name = excluded.name, "
    "owner_remote_id = excluded.owner_remote_id, credentials = excluded.credentials, status = excluded.status, "
    "updated_at = excluded.updated_at, version = gateway_channels.version + 1";

// Arguments: lane, then the three connection event names. The connection events of the lane not yet handled (a
// dead row never will be), in the order the dispatcher takes them, with their payloads as the event log keeps them.
constexpr std::string_view kUnsettledConnectionEvents =
    "SELECT o.id, o.name, o.entity_id, COALESCE(e.payload, json_extract(o.payload, '$.payload')), e.rowid "
    "FROM shared_outbox o LEFT JOIN shared_events e ON e.id = o.id "
    "WHERE o.source = ?1 AND o.processed_at IS NULL AND o.dead_at IS NULL AND o.name IN (?2, ?3, ?4) "
    "ORDER BY o.created_at, o.rowid";

// Arguments: channel, event, then the names that begin a connection. The event log's order is the order of storing.
// It reads forward from the event, the rows stored since (few, when the row is settled soon after it was stored),
// and never the channel's whole history: the unary plus keeps the planner off the channel's index, through which
// each call read every event the channel ever stored, messages included.
constexpr std::string_view kConnectionBegunAfter =
    "SELECT EXISTS (SELECT 1 FROM shared_events later "
    "WHERE later.rowid > (SELECT rowid FROM shared_events WHERE id = ?2) AND +later.entity_id = ?1 "
    "AND +later.name IN (?3, ?4))";

// Arguments: the names that begin a connection. Per channel, where in the event log its last connection was begun.
constexpr std::string_view kLastConnectionBegun =
    "SELECT entity_id, max(rowid) FROM shared_events WHERE name IN (?1, ?2) AND entity_id IS NOT NULL "
    "GROUP BY entity_id";

base::Error wrap(std::string_view prefix, const base::Error& cause) {
  return base::Error::Wrap(std::string("sqlite channel repo: ") + std::string(prefix), cause);
}

base::Result<entities::Channel> fromRow(const gen::GatewayChannel& row) {
  auto id = base::Uuid::Parse(row.ID);
  if (!id) return base::Fail(wrap("parse id " + base::Quote(row.ID), id.error()));
  return entities::ReconstructChannel({.ID = *id,
                                       .Name = row.Name,
                                       .Platform = row.Platform,
                                       .OwnerRemoteID = row.OwnerRemoteID,
                                       .Status = row.Status,
                                       .OwnerID = row.OwnerID,
                                       .Credentials = {row.Credentials.empty() ? "{}" : row.Credentials},
                                       .CreatedAt = base::TimeFromMillis(row.CreatedAt),
                                       .UpdatedAt = base::TimeFromMillis(row.UpdatedAt),
                                       .Version = row.Version});
}

// A "one" lookup: no row is no channel and no error.
base::Result<std::optional<entities::Channel>> found(base::Result<gen::GatewayChannel> row, std::string_view prefix) {
  if (!row) {
    if (row.error().Is(base::sqlite::kNoRows)) return std::optional<entities::Channel>();
    return base::Fail(wrap(prefix, row.error()));
  }
  auto ch = fromRow(*row);
  if (!ch) return base::Fail(ch.error());
  return std::optional<entities::Channel>(std::move(*ch));
}

base::Result<std::vector<entities::Channel>> fromRows(const std::vector<gen::GatewayChannel>& rows) {
  std::vector<entities::Channel> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto ch = fromRow(row);
    if (!ch) return base::Fail(ch.error());
    out.push_back(std::move(*ch));
  }
  return out;
}

}  // namespace

SqliteChannelRepository::SqliteChannelRepository(std::shared_ptr<shared::sqlite::Handles> store,
                                                 std::shared_ptr<DomainEventRepository> domainEventRepo)
    : store_(std::move(store)), domainEventRepo_(std::move(domainEventRepo)) {}

base::Status SqliteChannelRepository::Delete(const base::Context& ctx, std::string_view id) {
  if (auto s = gen::New(store_->For(ctx)).DeleteGatewayChannel(ctx, id); !s) return base::Fail(wrap("delete", s.error()));
  return base::Ok();
}

base::Result<std::optional<entities::Channel>> SqliteChannelRepository::Find(const base::Context& ctx,
                                                                              std::string_view id) {
  if (id.empty()) return std::optional<entities::Channel>();
  return found(gen::New(store_->For(ctx)).GetGatewayChannel(ctx, id), "find");
}

base::Result<ChannelPage> SqliteChannelRepository::FindAll(const base::Context& ctx, std::string_view ownerID,
                                                           int64_t limit, int64_t offset) {
  auto q = gen::New(store_->For(ctx));
  auto total = q.CountGatewayChannelsByOwner(
      ctx, {.OwnerID = std::string(ownerID), .DeletedStatus = contracts::ChannelStatusDeleted});
  if (!total) return base::Fail(wrap("count", total.error()));
  auto rows = q.ListGatewayChannelsByOwner(ctx, {.OwnerID = std::string(ownerID),
                                                 .DeletedStatus = contracts::ChannelStatusDeleted,
                                                 .Off = offset,
                                                 .Lim = limit});
  if (!rows) return base::Fail(wrap("list", rows.error()));
  auto channels = fromRows(*rows);
  if (!channels) return base::Fail(channels.error());
  return ChannelPage{.Channels = std::move(*channels), .Total = *total};
}

base::Result<std::vector<entities::Channel>> SqliteChannelRepository::FindAllActive(const base::Context& ctx) {
  // The events first: a row that the dispatcher settles after this read is applied once more below, which its
  // handler's rule makes harmless, whereas a status read first could miss what was settled in between.
  auto pending = store_->For(ctx).Query(ctx, kUnsettledConnectionEvents, std::string(contracts::OutboxSourcegateway),
                                        std::string(events::GatewayConnected),
                                        std::string(events::GatewayDisconnected),
                                        std::string(events::GatewayLoggedOut));
  if (!pending) return base::Fail(wrap("find all active: unsettled events", pending.error()));
  // Read once for all the rows below: a query per row would read the event log once per row.
  std::map<std::string, int64_t> lastBegun;
  if (!pending->empty()) {
    auto begun = store_->For(ctx).Query(ctx, kLastConnectionBegun, std::string(events::ChannelConnecting),
                                        std::string(events::GatewayConnected));
    if (!begun) return base::Fail(wrap("find all active: connections begun", begun.error()));
    for (const auto& row : *begun) {
      auto channelID = row.GetText(0);
      auto at = row.GetInt64(1);
      if (channelID && at) lastBegun.emplace(std::move(*channelID), *at);
    }
  }
  auto rows = gen::New(store_->For(ctx))
                  .ListActiveGatewayChannels(ctx, {.ConnectedStatus = contracts::ChannelStatusConnected,
                                                   .ConnectingStatus = contracts::ChannelStatusConnecting});
  if (!rows) return base::Fail(wrap("find all active", rows.error()));
  auto listed = fromRows(*rows);
  if (!listed) return base::Fail(listed.error());
  // In the listed order, which the reconnection follows; a channel that only an event brings in comes after.
  std::vector<entities::Channel> channels = std::move(*listed);
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < channels.size(); ++i) index.emplace(channels[i].ID.String(), i);
  for (const auto& row : *pending) {
    auto eventID = row.GetText(0);
    auto name = row.GetText(1);
    auto channelID = row.GetNullText(2);
    auto payload = row.GetNullText(3);
    if (!eventID || !name || !channelID || !*channelID || !payload) continue;
    auto at = index.find(**channelID);
    if (at == index.end()) {
      auto found = Find(ctx, **channelID);
      if (!found) return base::Fail(found.error());
      if (!*found) continue;  // deleted since
      channels.push_back(std::move(**found));
      at = index.emplace(**channelID, channels.size() - 1).first;
    }
    entities::Channel& ch = channels[at->second];
    if (*name == events::GatewayConnected) {
      ch.Status = contracts::ChannelStatusConnected;
      continue;
    }
    contracts::ChannelDisconnectedPayload p;
    if (*name == events::GatewayDisconnected && *payload && base::json::Unmarshal(std::string_view(**payload), p) &&
        events::IsGatewayStop(p.PlatformData)) {
      if (!ch.ReconnectsAtStart()) ch.Status = contracts::ChannelStatusDisconnected;
      continue;
    }
    // As ConnectionBegunAfter answers: a row missing from the event log has no connection after it.
    auto stored = row.GetNullInt64(4);
    const auto begun = lastBegun.find(**channelID);
    const bool later = stored && *stored && begun != lastBegun.end() && begun->second > **stored;
    if (!later) ch.Status = contracts::ChannelStatusDisconnected;
  }
  std::vector<entities::Channel> out;
  for (auto& ch : channels) {
    if (ch.ReconnectsAtStart()) out.push_back(std::move(ch));
  }
  std::stable_sort(out.begin(), out.end(), [](const entities::Channel& a, const entities::Channel& b) {
    return base::Millis(a.CreatedAt) < base::Millis(b.CreatedAt);
  });
  return out;
}

base::Result<bool> SqliteChannelRepository::ConnectionBegunAfter(const base::Context& ctx,
                                                                 std::string_view channelID,
                                                                 std::string_view eventID) {
  auto row = store_->For(ctx).QueryRow(ctx, kConnectionBegunAfter, std::string(channelID), std::string(eventID),
                                       std::string(events::ChannelConnecting),
                                       std::string(events::GatewayConnected));
  if (!row) return base::Fail(wrap("connection begun after", row.error()));
  auto exists = row->GetInt64(0);
  if (!exists) return base::Fail(wrap("connection begun after", exists.error()));
  return *exists != 0;
}

base::Result<std::optional<entities::Channel>> SqliteChannelRepository::FindByName(const base::Context& ctx,
                                                                                    std::string_view name) {
  if (name.empty()) return std::optional<entities::Channel>();
  return found(gen::New(store_->For(ctx))
                   .GetGatewayChannelByName(
                       ctx, {.Name = std::string(name), .DeletedStatus = contracts::ChannelStatusDeleted}),
               "find by name");
}

base::Result<std::optional<entities::Channel>> SqliteChannelRepository::FindByOwnerAndPlatform(
    const base::Context& ctx, std::string_view ownerID, std::string_view platform) {
  return found(gen::New(store_->For(ctx))
                   .GetGatewayChannelByOwnerPlatform(ctx, {.OwnerID = std::string(ownerID),
                                                           .Platform = std::string(platform),
                                                           .DeletedStatus = contracts::ChannelStatusDeleted}),
               "find by owner/platform");
}

base::Status SqliteChannelRepository::Save(const base::Context& ctx, entities::Channel& channel) {
  DomainEvents events = channel.PullDomainEvents();
  if (!events.empty()) {
    if (auto s = domainEventRepo_->SaveAll(ctx, events); !s) return base::Fail(wrap("save domain events", s.error()));
  }
  auto r = store_->For(ctx).Exec(ctx, kUpsertChannel, channel.ID.String(), channel.OwnerID, channel.Platform,
                                 channel.Name, channel.OwnerRemoteID,
                                 channel.Credentials.empty() ? std::string("{}") : channel.Credentials.text,
                                 channel.Status, base::Millis(channel.CreatedAt), base::Millis(base::Time::Now()),
                                 channel.Version);
  if (!r) return base::Fail(wrap("upsert", r.error()));
  return base::Ok();
}

}  // namespace tolm::gateway::channel::repositories
