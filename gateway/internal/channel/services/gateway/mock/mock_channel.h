// The scripted test gateway of the integration and end-to-end run modes: instances that pair by themselves after a
// set delay, hand out scripted QR codes and contacts, and store their connection events through the WhatsApp
// adapter's own event mapper, so everything from the event store on runs as with a real account.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "gateway/core/repositories/domain_event_repository.h"
#include "gateway/internal/channel/services/gateway/channel.h"
#include "pellix/types/events/event.h"

namespace tolm::gateway::channel::gateway::mock {

struct InboundSeed {
  std::string RemoteID{};
  std::string SenderID{};  // empty: the chat itself
  std::string Text{};
};

struct Scenario {
  std::vector<std::string> QRFrames{};
  std::chrono::nanoseconds AutoPairAfter{0};  // zero or less pairs at once
  std::vector<ContactSnapshot> Contacts{};
  std::vector<InboundSeed> InboundMessages{};
};

// The two run modes' scripts.
Scenario IntegrationScenario();
Scenario E2EScenario();

// The namespace of every identifier the scripted gateway derives.
base::Uuid MockIDNamespace();

class MockChannel final : public Channel, public GatewayStopDisconnect {
 public:
  MockChannel(const base::Uuid& instanceID, const ChannelConfig& config,
              std::shared_ptr<core::repositories::DomainEventRepository> domainEventRepo, Scenario scenario);
  ~MockChannel() override;

  base::Status ArchiveChat(const base::Context&, const std::string&, bool) override { return base::Ok(); }
  base::Result<std::vector<ContactValidation>> CheckIsOnPlatform(const base::Context&,
                                                                 const std::vector<std::string>&) override {
    return std::vector<ContactValidation>{};
  }
  base::Status Connect(const base::Context& ctx) override;
  base::Status DeleteMessage(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status Disconnect() override;
  // As Disconnect, its stored disconnection marked as the gateway's own stop.
  base::Status DisconnectForGatewayStop() override;
  base::Status EditMessage(const base::Context&, const std::string&, const std::string&,
                           const std::string&) override {
    return base::Ok();
  }
  base::Uuid GetChannelID() const override { return instanceID_; }
  std::string GetDeviceID() const override;
  base::Result<std::optional<GroupInfo>> GetGroupInfo(const base::Context&, const std::string&) override {
    return std::optional<GroupInfo>{};
  }
  base::Result<std::optional<IndividualContactInfo>> GetIndividualContactInfo(const base::Context&,
                                                                              const std::string&) override {
    return std::optional<IndividualContactInfo>{};
  }
  std::string GetOwnerRemoteID() const override;
  base::Result<std::string> GetProfilePicture(const base::Context&, const std::string&) override {
    return std::string();
  }
  base::Result<base::Chan<QRCodeData>> GetQRChannel(const base::Context& ctx) override;
  base::Chan<AvatarUpdate> HydrateAvatars(const base::Context&, const std::vector<std::string>&) override;
  bool IsGroupJID(const std::string& jid) const override;
  base::Status Logout(const base::Context& ctx) override;
  base::Status MarkChatRead(const base::Context&, const std::string&, bool) override { return base::Ok(); }
  base::Status MuteChat(const base::Context&, const std::string&, bool, int64_t) override { return base::Ok(); }
  base::Status PinChat(const base::Context&, const std::string&, bool) override { return base::Ok(); }
  // The port's contract: an address with no other form comes back unchanged.
  std::string ResolvePhoneJID(const base::Context&, const std::string& jid) override { return jid; }
  base::Status SendChatPresence(const base::Context&, const std::string&, const contracts::ChatPresenceType&) override {
    return base::Ok();
  }
  base::Result<SendMessageResult> SendMessage(const base::Context& ctx, const SendMessageParams& params) override;
  base::Status SetPresence(const base::Context&, const contracts::PresenceType&) override { return base::Ok(); }
  ConnectionStatus Status() const override;
  base::Chan<ContactSnapshot> StreamContactSnapshot(const base::Context& ctx) override;

  // The version-5 identifier in MockIDNamespace of the channel id and the parts, joined with "|".
  std::string deterministicID(const std::vector<std::string>& parts) const;

 private:
  void runPairingClock(const base::Context& stop);
  void emitViaMapper(const base::Context& ctx, const pellix::events::Event& event);
  void save(const base::Context& ctx, const std::vector<core::repositories::DomainEventPtr>& mapped);
  void emitInboundMessages(const base::Context& ctx);
  // Stops the pairing clock and marks the channel disconnected.
  void stopLocked();

  // Fixed at construction, read without the lock.
  const base::Uuid instanceID_;
  const std::string ownerID_;
  const Scenario scenario_;
  const std::shared_ptr<core::repositories::DomainEventRepository> domainEventRepo_;

  // Held by the pairing clock from its last look at the stop signal until the connection's events are stored, and
  // by a disconnection or logout from before it stops the clock until its own event is stored: an ended
  // connection's events never come after its ending. Taken before mu_.
  std::mutex storing_;

  mutable std::mutex mu_;
  ConnectionStatus status_ = StatusDisconnected;
  std::string ownerRemoteID_;
  std::string deviceID_;
  bool pairingStarted_ = false;
  base::CancelFunc stopCancel_;

  // Declared last: destroyed first, so a running pairing clock is stopped and joined before the fields go.
  base::TaskGroup clocks_;
};

class MockChannelFactory final : public ChannelFactory {
 public:
  MockChannelFactory(Scenario scenario, std::shared_ptr<core::repositories::DomainEventRepository> domainEventRepo)
      : scenario_(std::move(scenario)), domainEventRepo_(std::move(domainEventRepo)) {}

  // Never fails; the proxy address is ignored.
  base::Result<std::shared_ptr<Channel>> Create(const base::Uuid& channelID, const ChannelConfig& config) override;

 private:
  Scenario scenario_;
  std::shared_ptr<core::repositories::DomainEventRepository> domainEventRepo_;
};

std::shared_ptr<MockChannel> NewMockChannel(const base::Uuid& instanceID, const ChannelConfig& config,
                                            std::shared_ptr<core::repositories::DomainEventRepository> repo,
                                            Scenario scenario);

}  // namespace tolm::gateway::channel::gateway::mock
