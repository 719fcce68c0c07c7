/*
 * Carries out the channel-management operations over three parts: the repository with the stored
 * rows, the pool with the live instances, and the unit of work around writes. An operation on one
 * channel first loads the row with the owner check, then parses the id, then turns to the pool.
 * Connect and restart start the connection first and store CONNECTING afterwards, in a step that
 * compares the row with the copy loaded at the start. Delete takes the instance out of the pool
 * before it touches the row.
 */
#include "gateway/internal/channel/usecases/channel_lifecycle.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "base/select.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"

namespace tolm::gateway::channel::usecases {

namespace {

base::Error notConnected() {
  return core::NewBaseError(errors::CodeChannelNotConnected, "channel is not connected");
}

// The handlers call this after the row was found, so a missing channel is reported before a
// malformed id.
base::Result<base::Uuid> parseChannelID(const std::string& id) {
  auto uuid = base::Uuid::Parse(id);
  if (!uuid) return base::Fail(core::NewBaseError(core::CodeValidationFailed, "invalid channel id: " + id));
  return *uuid;
}

// Built from the stored row. It matters only when the pool has to create an instance: for an id
// already registered the pool keeps the first one and ignores this.
gateway::ChannelConfig configOf(const entities::Channel& ch) {
  return gateway::ChannelConfig{.ProxyURL = "", .OwnerRemoteID = ch.OwnerRemoteID, .OwnerID = ch.OwnerID};
}

// Stores CONNECTING over the row as it is now, unless the channel was deleted meanwhile or its row changed since
// `loaded` was read: a fast client may have connected already, and its CONNECTED (stored by the event handler) is
// newer than this intent. A failure is logged and the answer stands. The connection is under way by now, so the
// caller leaving does not keep it from being recorded.
void persistConnecting(const base::Context& ctx, ChannelRepository& repo, UnitOfWork& uow,
                       const entities::Channel& loaded) {
  const std::string id = loaded.ID.String();
  base::Status s = uow.Execute(ctx.WithoutCancel(), [&](const base::Context& tx) -> base::Status {
    // Read again inside the unit of work, because `loaded` dates from before the connection was
    // started and may be old by now.
    auto current = repo.Find(tx, id);
    if (!current) return base::Fail(current.error());
    if (!*current) {
      base::log::Default().Info("channel deleted while connecting; CONNECTING not stored", {{"channelId", id}});
      return base::Ok();
    }
    entities::Channel& now = **current;
    // Either difference is enough to give way: a row loaded at version 3 and found at version 4 is
    // left alone, even if its status reads the same.
    if (now.Version != loaded.Version || now.Status != loaded.Status) {
      base::log::Default().Info("channel changed while connecting; CONNECTING not stored",
                                {{"channelId", id}, {"status", now.Status}});
      return base::Ok();
    }
    // Changes the row just read, not `loaded`, so that what gets saved is the current state with
    // only this transition applied.
    now.SetConnecting();
    return repo.Save(tx, now);
  });
  if (!s) {
    base::log::Default().Warn("failed to persist CONNECTING status", {{"channelId", id}, {"error", s.error()}});
  }
}

}  // namespace

// Going through whole seconds drops the fraction, so 10:30:00.987 comes out as 10:30:00Z.
std::string FormatCreatedAt(const base::Time& t) { return base::Time::Unix(t.Unix()).RFC3339Nano(); }

// The entity is made before the unit of work opens, so invalid input is refused without touching
// the repository.
base::Result<CreateChannelOutput> CreateChannelHandler::Execute(const base::Context& ctx,
                                                                const CreateChannelInput& in) const {
  auto made = entities::NewChannel({.Name = in.Name, .Platform = in.Platform, .OwnerID = in.OwnerID});
  if (!made) return base::Fail(made.error());
  entities::Channel& ch = *made;
  base::Status s = uow_->Execute(ctx, [&](const base::Context& tx) -> base::Status {
    auto existing = repo_->FindByName(tx, ch.Name);
    if (!existing) return base::Fail(existing.error());
    // A row with the deleted status does not hold its name: a new channel may take it.
    if (*existing && (*existing)->Status != contracts::ChannelStatusDeleted) {
      return base::Fail(core::NewBaseError(errors::CodeChannelNameAlreadyExists, "channel name already exists"));
    }
    return repo_->Save(tx, ch);
  });
  if (!s) return base::Fail(s.error());
  return CreateChannelOutput{.ID = ch.ID.String(),
                             .Name = ch.Name,
                             .Platform = ch.Platform,
                             .Status = ch.Status,
                             .CreatedAt = FormatCreatedAt(ch.CreatedAt)};
}

// The owner and platform pair is the key. A row that exists is returned as stored, with Created
// false and no write; otherwise a channel is made with a name derived from the same pair.
base::Result<GetOrCreateChannelOutput> GetOrCreateChannelHandler::Execute(const base::Context& ctx,
                                                                          const GetOrCreateChannelInput& in) const {
  auto found = repo_->FindByOwnerAndPlatform(ctx, in.OwnerID, in.Platform);
  if (!found) return base::Fail(found.error());
  if (*found) {
    const entities::Channel& ch = **found;
    return GetOrCreateChannelOutput{.ID = ch.ID.String(),
                                    .Name = ch.Name,
                                    .Platform = ch.Platform,
                                    .OwnerRemoteID = ch.OwnerRemoteID,
                                    .Status = ch.Status,
                                    .CreatedAt = FormatCreatedAt(ch.CreatedAt),
                                    .Created = false};
  }
  std::string platform = in.Platform;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can have.
  std::transform(platform.begin(), platform.end(), platform.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The lower-case platform, a dash and at most eight characters of the owner id: platform "ABC"
  // with owner "tenant-12345" gives "abc-tenant-1", and a shorter owner id is used whole.
  const std::string name = platform + "-" + in.OwnerID.substr(0, std::min<size_t>(8, in.OwnerID.size()));
  auto made = entities::NewChannel({.Name = name, .Platform = in.Platform, .OwnerID = in.OwnerID});
  if (!made) return base::Fail(made.error());
  entities::Channel& ch = *made;
  if (base::Status s = uow_->Execute(ctx, [&](const base::Context& tx) { return repo_->Save(tx, ch); }); !s) {
    return base::Fail(s.error());
  }
  return GetOrCreateChannelOutput{.ID = ch.ID.String(),
                                  .Name = ch.Name,
                                  .Platform = ch.Platform,
                                  .OwnerRemoteID = "",
                                  .Status = ch.Status,
                                  .CreatedAt = FormatCreatedAt(ch.CreatedAt),
                                  .Created = true};
}

base::Result<GetChannelOutput> GetChannelHandler::Execute(const base::Context& ctx, const GetChannelInput& in) const {
  auto ch = FindOwnedChannel(ctx, *repo_, in.ID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  return GetChannelOutput{.ID = ch->ID.String(),
                          .Name = ch->Name,
                          .Platform = ch->Platform,
                          .OwnerRemoteID = ch->OwnerRemoteID,
                          .Credentials = ch->Credentials,
                          .Status = ch->Status,
                          .CreatedAt = FormatCreatedAt(ch->CreatedAt)};
}

base::Result<ListChannelsOutput> ListChannelsHandler::Execute(const base::Context& ctx,
                                                              const ListChannelsInput& in) const {
  // Zero is the input's default and stands for "not given"; any other value goes to the repository
  // unchanged.
  const int64_t limit = in.Limit == 0 ? 20 : in.Limit;
  auto page = repo_->FindAll(ctx, in.OwnerID, limit, in.Offset);
  if (!page) return base::Fail(page.error());
  ListChannelsOutput out;
  // The repository's own figure, which need not equal the number of items on this page.
  out.Total = page->Total;
  out.Items.reserve(page->Channels.size());
  for (const auto& ch : page->Channels) {
    out.Items.push_back(ListChannelsItem{.ID = ch.ID.String(),
                                         .Name = ch.Name,
                                         .Platform = ch.Platform,
                                         .Credentials = ch.Credentials,
                                         .Status = ch.Status,
                                         .CreatedAt = FormatCreatedAt(ch.CreatedAt)});
  }
  return out;
}

// Ends in one of three ways: the instance is connected or connecting already, it has a stored
// session and connects with it, or it needs pairing and the first QR code is returned. Only the
// last two store CONNECTING.
base::Result<ConnectChannelOutput> ConnectChannelHandler::Execute(const base::Context& ctx,
                                                                  const ConnectChannelInput& in) const {
  auto ch = FindOwnedChannel(ctx, *repo_, in.ID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  auto id = parseChannelID(in.ID);
  if (!id) return base::Fail(id.error());
  // Gives back the instance already in the pool if there is one, so a repeated connect works on
  // the same connection.
  auto live = pool_->Register(ctx, *id, configOf(*ch));
  if (!live) return base::Fail(live.error());

  const gateway::ConnectionStatus status = (*live)->Status();
  // Asks the live instance, not the row. Returning here keeps a second request from opening
  // another code stream, and leaves the row as it is.
  if (status == gateway::StatusConnected || status == gateway::StatusConnecting) {
    return ConnectChannelOutput{.ID = in.ID, .State = status, .QRCode = ""};
  }
  auto codes = (*live)->GetQRChannel(ctx);
  if (!codes) {
    // Refused means paired already: connect with the stored session instead.
    if (base::Status s = (*live)->Connect(ctx); !s) return base::Fail(s.error());
    persistConnecting(ctx, *repo_, *uow_, *ch);
    return ConnectChannelOutput{.ID = in.ID, .State = gateway::StatusConnecting, .QRCode = ""};
  }
  // Three outcomes: an error when the wait was cut short, an empty optional when the stream ended
  // without a code, or a code. The last two both go on to store CONNECTING.
  auto first = codes->Recv(ctx);
  if (!first) return base::Fail(first.error());  // the client went away: nothing is stored
  persistConnecting(ctx, *repo_, *uow_, *ch);
  return ConnectChannelOutput{.ID = in.ID, .State = gateway::StatusConnecting,
                              .QRCode = first->has_value() ? (*first)->Code : ""};
}

// Replaces the instance instead of reconnecting it. A failure to register or connect is returned
// before CONNECTING is stored, but the old instance is gone from the pool by then.
base::Result<RestartChannelOutput> RestartChannelHandler::Execute(const base::Context& ctx,
                                                                  const RestartChannelInput& in) const {
  auto ch = FindOwnedChannel(ctx, *repo_, in.ID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  auto id = parseChannelID(in.ID);
  if (!id) return base::Fail(id.error());
  // Must come before Register, which would otherwise hand back the old instance. Register then
  // waits until the old one has finished its Disconnect, so the two never overlap.
  pool_->Remove(*id);
  auto live = pool_->Register(ctx, *id, configOf(*ch));
  if (!live) return base::Fail(live.error());
  if (base::Status s = (*live)->Connect(ctx); !s) return base::Fail(s.error());
  persistConnecting(ctx, *repo_, *uow_, *ch);
  RestartChannelOutput out;
  out.ID = in.ID;
  out.State = gateway::StatusConnecting;
  return out;
}

base::Result<LogoutChannelOutput> LogoutChannelHandler::Execute(const base::Context& ctx,
                                                                const LogoutChannelInput& in) const {
  auto ch = FindOwnedChannel(ctx, *repo_, in.ID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  auto id = parseChannelID(in.ID);
  if (!id) return base::Fail(id.error());
  auto [live, ok] = pool_->Get(*id);
  if (!ok) return base::Fail(notConnected());
  // Logout needs the live instance, so it precedes the removal; when it fails the instance stays
  // in the pool and the caller can try again.
  if (base::Status s = live->Logout(ctx); !s) return base::Fail(s.error());
  pool_->Remove(*id);
  LogoutChannelOutput out;
  out.ID = in.ID;
  out.State = gateway::StatusDisconnected;
  return out;
}

// The order is pool, event, row. If the unit of work fails, the error is returned with the channel
// already disconnected and its row still to be deleted, so the request can be repeated.
base::Result<DeleteChannelOutput> DeleteChannelHandler::Execute(const base::Context& ctx,
                                                                const DeleteChannelInput& in) const {
  auto ch = FindOwnedChannel(ctx, *repo_, in.ID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  auto id = parseChannelID(in.ID);
  if (!id) return base::Fail(id.error());
  // Removing an id that is not in the pool does nothing, so a channel that was never connected can
  // be deleted as well.
  pool_->Remove(*id);
  // The event is attached to the loaded entity and needs a Save to leave with it.
  ch->AddDomainEvent(std::make_shared<const core::DomainEvent<events::ChannelDeletedPayload>>(core::NewDomainEvent(
      events::ChannelDeleted, core::EntityID(ch->ID), core::OwnerID(ch->OwnerID),
      events::ChannelDeletedPayload{.ChannelID = ch->ID.UUID(), .OwnerID = ch->OwnerID})));
  // The channel is disconnected already: finishing the delete no longer depends on the caller still waiting.
  base::Status s = uow_->Execute(ctx.WithoutCancel(), [&](const base::Context& tx) -> base::Status {
    // Save comes before Delete because it is the call that receives the entity with its event;
    // Delete gets only the id. Both share one unit of work, and a failed Save returns before the
    // delete.
    if (base::Status saved = repo_->Save(tx, *ch); !saved) return saved;
    return repo_->Delete(tx, in.ID);
  });
  if (!s) return base::Fail(s.error());
  return DeleteChannelOutput{.ID = in.ID};
}

base::Result<SetPresenceOutput> SetPresenceHandler::Execute(const base::Context& ctx,
                                                            const SetPresenceInput& in) const {
  auto ch = FindOwnedChannel(ctx, *repo_, in.ID, in.CallerOwnerID);
  if (!ch) return base::Fail(ch.error());
  auto id = parseChannelID(in.ID);
  if (!id) return base::Fail(id.error());
  auto [live, ok] = pool_->Get(*id);
  // Presence needs a connection that is up now, so the live status decides and the stored one is
  // not consulted.
  if (!ok || live->Status() != gateway::StatusConnected) return base::Fail(notConnected());
  if (base::Status s = live->SetPresence(ctx, in.Presence); !s) return base::Fail(s.error());
  return SetPresenceOutput{};
}

}  // namespace tolm::gateway::channel::usecases
