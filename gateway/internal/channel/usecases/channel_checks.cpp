/*
 * Decides whether a channel may be used and turns each refusal into an application error. One
 * check trusts the live status of the pooled instance, the other the stored status plus the
 * presence of an instance; both read the repository before the pool. The owner lookup is the
 * common step of the messaging check and of the lifecycle handlers, so a change in it reaches them
 * all.
 */
#include "gateway/internal/channel/usecases/channel_checks.h"

#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/services/gateway/errors.h"

namespace tolm::gateway::channel::usecases {

namespace {
// One error for a missing channel and for another owner's, so the answer does not tell the two
// apart.
base::Error notFound() { return core::NewBaseError(errors::CodeChannelNotFound, "channel not found"); }
}  // namespace

base::Result<ActiveChannel> ResolveActiveChannel(const base::Context& ctx, std::string_view channelID,
                                                 ChannelRepository& repo, ChannelPool& pool) {
  auto id = base::Uuid::Parse(channelID);
  if (!id) return base::Fail(core::NewBaseError(errors::CodeRemoteInvalidParams, "invalid channel id"));
  auto found = repo.Find(ctx, channelID);
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(notFound());
  auto [live, ok] = pool.Get(*id);
  // The `ok` test has to come first: the pool gives a null instance for an id it does not hold.
  if (!ok || live->Status() != gateway::StatusConnected) {
    return base::Fail(core::NewBaseError(errors::CodeChannelNotConnected, "channel is not connected"));
  }
  return ActiveChannel{.channel = std::move(live), .ownerID = (*found)->OwnerID, .id = *id};
}

base::Result<entities::Channel> FindOwnedChannel(const base::Context& ctx, ChannelRepository& repo,
                                                 std::string_view channelID, std::string_view callerOwnerID) {
  auto found = repo.Find(ctx, channelID);
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(notFound());
  // With a row owned by "owner-a", a caller "owner-b" gets not found, "owner-a" gets the row, and
  // an empty caller skips the comparison.
  if (!callerOwnerID.empty() && (*found)->OwnerID != callerOwnerID) return base::Fail(notFound());
  return std::move(**found);
}

base::Result<MessagingChannel> CheckMessagingChannel(const base::Context& ctx, ChannelRepository& repo,
                                                     ChannelPool& pool, std::string_view channelID,
                                                     std::string_view callerOwnerID) {
  auto stored = FindOwnedChannel(ctx, repo, channelID, callerOwnerID);
  if (!stored) return base::Fail(stored.error());
  if (stored->Status != contracts::ChannelStatusConnected) {
    return base::Fail(core::NewBaseError(errors::CodeChannelNotConnected, "channel is not connected"));
  }
  // Looks up by the id of the stored row, so the text the caller sent needs no parsing here.
  auto [live, ok] = pool.Get(stored->ID.UUID());
  if (!ok) return base::Fail(core::NewBaseError(errors::CodeChannelNotConnected, "channel not available"));
  return MessagingChannel{.stored = std::move(*stored), .live = std::move(live)};
}

base::Error MapSendError(const base::Error& err, std::string_view failureMessage, bool acceptsMediaPath) {
  if (err.Is(gateway::ErrInvalidRemoteID)) {
    return core::NewBaseErrorWithCause(errors::CodeInvalidRemoteID, "invalid remote identifier", err);
  }
  // Where the operation takes no media path, this error falls through to the general send failure
  // below.
  if (acceptsMediaPath && err.Is(gateway::ErrMediaPathNotAllowed)) {
    return core::NewBaseErrorWithCause(errors::CodeMediaPathNotAllowed, "media path not allowed", err);
  }
  return core::NewBaseErrorWithCause(errors::CodeMessageSendFailed, std::string(failureMessage), err);
}

}  // namespace tolm::gateway::channel::usecases
