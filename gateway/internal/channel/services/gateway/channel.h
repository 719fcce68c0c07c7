// The gateway port: everything the channel service asks of a messaging platform, one instance per channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "gateway/contracts/enums.h"
#include "gateway/internal/channel/services/gateway/records.h"

namespace tolm::gateway::channel::gateway {

// The streaming operations hand back a channel the caller only receives from; the implementation closes it when
// it is done. Implementations guard their own status; the pool does not lock them.
class Channel {
 public:
  virtual ~Channel() = default;

  virtual base::Status ArchiveChat(const base::Context& ctx, const std::string& remoteID, bool archive) = 0;
  // One result per identifier, in order.
  virtual base::Result<std::vector<ContactValidation>> CheckIsOnPlatform(
      const base::Context& ctx, const std::vector<std::string>& identifiers) = 0;
  // Starts connecting a paired account: "CONNECTING" at once, "CONNECTED" when the platform confirms, which may
  // come later. A device the platform removed fails with CHANNEL_DEVICE_INVALIDATED.
  virtual base::Status Connect(const base::Context& ctx) = 0;
  virtual base::Status DeleteMessage(const base::Context& ctx, const std::string& chatID,
                                     const std::string& messageID) = 0;
  // Drops the connection and keeps the pairing. Only the pool calls it, and it must not call back into the pool.
  virtual base::Status Disconnect() = 0;
  virtual base::Status EditMessage(const base::Context& ctx, const std::string& chatID, const std::string& messageID,
                                   const std::string& newText) = 0;
  virtual base::Uuid GetChannelID() const = 0;
  // The linked device's full address; empty before pairing.
  virtual std::string GetDeviceID() const = 0;
  virtual base::Result<std::optional<GroupInfo>> GetGroupInfo(const base::Context& ctx,
                                                              const std::string& groupJID) = 0;
  // Nothing, and no error, when the account has no such contact.
  virtual base::Result<std::optional<IndividualContactInfo>> GetIndividualContactInfo(const base::Context& ctx,
                                                                                      const std::string& jid) = 0;
  // The account's address without a device part; empty before pairing.
  virtual std::string GetOwnerRemoteID() const = 0;
  // Empty when there is no picture.
  virtual base::Result<std::string> GetProfilePicture(const base::Context& ctx, const std::string& contactID) = 0;
  // Starts pairing an account that is not paired and streams the codes as issued, closing the stream when pairing
  // ends. A paired account fails with "already logged in".
  virtual base::Result<base::Chan<QRCodeData>> GetQRChannel(const base::Context& ctx) = 0;
  // One update per id in the given order, until ctx ends.
  virtual base::Chan<AvatarUpdate> HydrateAvatars(const base::Context& ctx, const std::vector<std::string>& remoteIDs) = 0;
  virtual bool IsGroupJID(const std::string& jid) const = 0;
  virtual base::Status Logout(const base::Context& ctx) = 0;
  // true: seen; false: unread.
  virtual base::Status MarkChatRead(const base::Context& ctx, const std::string& remoteID, bool read) = 0;
  virtual base::Status MuteChat(const base::Context& ctx, const std::string& remoteID, bool mute,
                                int64_t muteEndUnixMilli) = 0;
  virtual base::Status PinChat(const base::Context& ctx, const std::string& remoteID, bool pin) = 0;
  // The phone-number address of a LID address when the account maps it; otherwise the input unchanged.
  virtual std::string ResolvePhoneJID(const base::Context& ctx, const std::string& jid) = 0;
  virtual base::Status SendChatPresence(const base::Context& ctx, const std::string& chatID,
                                        const contracts::ChatPresenceType& presence) = 0;
  virtual base::Result<SendMessageResult> SendMessage(const base::Context& ctx, const SendMessageParams& params) = 0;
  virtual base::Status SetPresence(const base::Context& ctx, const contracts::PresenceType& presence) = 0;
  virtual ConnectionStatus Status() const = 0;
  // Every contact and group known to the account.
  virtual base::Chan<ContactSnapshot> StreamContactSnapshot(const base::Context& ctx) = 0;
};

// Offered by an instance whose Disconnect stores the disconnection: the pool's DisconnectAll, which only the
// gateway's stop calls, disconnects it through this instead, so that what it stores says the gateway itself ended
// the connection and the channel stays live for the next start. Must not call back into the pool either.
class GatewayStopDisconnect {
 public:
  virtual ~GatewayStopDisconnect() = default;
  virtual base::Status DisconnectForGatewayStop() = 0;
};

// The gateway's stop disconnecting one instance: through GatewayStopDisconnect where the instance offers it.
inline base::Status DisconnectForGatewayStop(Channel& channel) {
  if (auto* stop = dynamic_cast<GatewayStopDisconnect*>(&channel)) return stop->DisconnectForGatewayStop();
  return channel.Disconnect();
}

// Lets an instance take itself out of the pool after the platform logged its account out.
class PoolEvictor {
 public:
  virtual ~PoolEvictor() = default;
  virtual void Remove(const base::Uuid& channelID) = 0;
};

// Makes new, unconnected instances ("DISCONNECTED"); only the pool calls Create.
class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  virtual base::Result<std::shared_ptr<Channel>> Create(const base::Uuid& channelID, const ChannelConfig& config) = 0;
};

// Optional for a factory: the module hands it the pool once at wiring when the factory offers this.
class EvictorSetter {
 public:
  virtual ~EvictorSetter() = default;
  // Held weakly: the pool owns the factory, so a strong reference back would keep both alive.
  virtual void SetEvictor(std::weak_ptr<PoolEvictor> evictor) = 0;
};

// Optional for a factory: closed at shutdown, after every instance was disconnected.
class FactoryCloser {
 public:
  virtual ~FactoryCloser() = default;
  virtual base::Status Close() = 0;
};

}  // namespace tolm::gateway::channel::gateway
