// The channel entity: one linked messaging account with its lifecycle status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/raw.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/contracts/enums.h"
#include "gateway/core/entities/base_entity.h"

namespace tolm::gateway::channel::entities {

struct NewChannelParams {
  std::string Name{};
  contracts::ChannelKind Platform{};
  std::string OwnerID{};
};

struct ReconstructChannelParams {
  base::Uuid ID{};
  std::string Name{};
  contracts::ChannelKind Platform{};
  std::string OwnerRemoteID{};
  contracts::ChannelStatus Status{};
  std::string OwnerID{};
  base::json::RawJson Credentials{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Version = 0;
};

// The setters have no precondition: the entity enforces no order of statuses, the use cases and handlers do.
class Channel : public core::BaseEntity {
 public:
  std::string Name{};
  contracts::ChannelKind Platform{};
  std::string OwnerRemoteID{};  // empty until the channel has connected once
  contracts::ChannelStatus Status{};
  std::string OwnerID{};
  base::json::RawJson Credentials{};

  void SetConnecting();
  // Also with an empty address, which clears the stored one.
  void SetConnected(std::string ownerRemoteID);
  void SetDisconnected();

  // Whether a start reconnects the channel as it is stored: CONNECTED, or CONNECTING with an account address (a
  // first pairing under way has none, and a start cannot take it up).
  bool ReconnectsAtStart() const;

  // Replays one stored lifecycle event: one more version, UpdatedAt and pending events untouched, nothing recorded.
  // A payload that does not decode, or a name it does not know, leaves the channel as it was.
  base::Status Apply(std::string_view name, std::string_view payload);
};

// Fails with REMOTE_INVALID_PARAMS when the name is empty; records "channel.channel_created".
base::Result<Channel> NewChannel(const NewChannelParams& params);
// A stored channel: no pending events, nothing recorded.
Channel ReconstructChannel(const ReconstructChannelParams& params);

}  // namespace tolm::gateway::channel::entities
