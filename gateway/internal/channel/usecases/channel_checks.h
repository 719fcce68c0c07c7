// The two rules that decide whether a channel can be used right now, shared by the use cases.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "gateway/internal/channel/entities/channel.h"
#include "gateway/internal/channel/repositories/channel_repository.h"
#include "gateway/internal/channel/services/gateway/channel.h"
#include "gateway/internal/channel/services/pool/pool.h"

namespace tolm::gateway::channel::usecases {

using repositories::ChannelRepository;
using pool::ChannelPool;

struct ActiveChannel {
  std::shared_ptr<gateway::Channel> channel;
  std::string ownerID;
  base::Uuid id;
};

// A pooled instance whose live status is "CONNECTED", whatever the stored status. Parses the id first.
base::Result<ActiveChannel> ResolveActiveChannel(const base::Context& ctx, std::string_view channelID,
                                                 ChannelRepository& repo, ChannelPool& pool);

// The stored channel, or INTEGRATION_NOT_FOUND "channel not found". A caller who names an owner (callerOwnerID not
// empty) sees only that owner's channels: another owner's channel answers as if it were not stored.
base::Result<entities::Channel> FindOwnedChannel(const base::Context& ctx, ChannelRepository& repo,
                                                 std::string_view channelID, std::string_view callerOwnerID);

struct MessagingChannel {
  entities::Channel stored;
  std::shared_ptr<gateway::Channel> live;
};

// The messaging rule: stored status exactly "CONNECTED" and an instance in the pool (its live status is not asked).
base::Result<MessagingChannel> CheckMessagingChannel(const base::Context& ctx, ChannelRepository& repo,
                                                     ChannelPool& pool, std::string_view channelID,
                                                     std::string_view callerOwnerID);

// A port failure of a send as the client sees it: an unreadable address, a refused media path (only where the
// operation takes one), else MESSAGE_SEND_FAILED with the operation's message; the port error stays the cause.
base::Error MapSendError(const base::Error& err, std::string_view failureMessage, bool acceptsMediaPath);

}  // namespace tolm::gateway::channel::usecases
