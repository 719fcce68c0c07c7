/*
 * Plays a messaging platform from a Scenario. Connect starts a background clock that, after the
 * scenario's delay, marks the channel connected and stores the connection events and the seeded
 * inbound messages. Platform events reach the domain event repository through the WhatsApp mapper;
 * inbound messages are built here and saved directly. mu_ guards status and pairing state, while
 * storing_ keeps the events of a connection from mixing with those of a disconnection or logout;
 * where both are needed, storing_ is taken first. Platform message ids are computed from their
 * input, so equal input gives equal ids.
 */
#include "gateway/internal/channel/services/gateway/mock/mock_channel.h"

#include <utility>
#include <variant>

#include "base/json/record.h"
#include "base/log/logger.h"
#include "base/time.h"
#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "pellix/types/events/events.h"
#include "pellix/types/servers.h"

namespace tolm::gateway::channel::gateway::mock {

namespace {

const std::string kUserSuffix = "@" + std::string(pellix::types::DefaultUserServer);
const std::string kGroupSuffix = "@" + std::string(pellix::types::GroupServer);

std::string userAddress(std::string_view user) { return std::string(user) + kUserSuffix; }

}  // namespace

// Every id from deterministicID and SendMessage is built on this value; changing it changes them
// all.
base::Uuid MockIDNamespace() { return *base::Uuid::Parse("7f8b6c5d-4e3f-2a1b-9c8d-7e6f5a4b3c2d"); }

Scenario IntegrationScenario() { return Scenario{}; }

// Both codes are available as soon as GetQRChannel returns, and the channel turns connected about
// two seconds after pairing starts. No inbound message follows.
Scenario E2EScenario() {
  return Scenario{
      .QRFrames = {"tolm-e2e-qr-1", "tolm-e2e-qr-2"},
      .AutoPairAfter = std::chrono::seconds(2),
      .Contacts = {ContactSnapshot{.RemoteID = userAddress("5511999990001"), .RemoteType = "USER",
                                   .Name = "Mira Delgado", .Members = {}},
                   ContactSnapshot{.RemoteID = userAddress("5511999990002"), .RemoteType = "USER",
                                   .Name = "Tomas Ferro", .Members = {}}},
      .InboundMessages = {},
  };
}

MockChannel::MockChannel(const base::Uuid& instanceID, const ChannelConfig& config,
                         std::shared_ptr<core::repositories::DomainEventRepository> domainEventRepo, Scenario scenario)
    : instanceID_(instanceID), ownerID_(config.OwnerID), scenario_(std::move(scenario)),
      domainEventRepo_(std::move(domainEventRepo)) {
  // With OwnerID "o1" and no configured address, the owner becomes "mock-o1" plus the user suffix,
  // and the device below "mock-o1:1" plus the same suffix.
  ownerRemoteID_ = config.OwnerRemoteID.empty() ? "mock-" + config.OwnerID + kUserSuffix : config.OwnerRemoteID;
  std::string user = ownerRemoteID_;
  if (user.ends_with(kUserSuffix)) user.resize(user.size() - kUserSuffix.size());
  deviceID_ = user + ":1" + kUserSuffix;
}

// The pairing task captures `this`, so the clocks are stopped while the members it uses still
// exist.
MockChannel::~MockChannel() { clocks_.Stop(); }

std::shared_ptr<MockChannel> NewMockChannel(const base::Uuid& instanceID, const ChannelConfig& config,
                                            std::shared_ptr<core::repositories::DomainEventRepository> repo,
                                            Scenario scenario) {
  return std::make_shared<MockChannel>(instanceID, config, std::move(repo), std::move(scenario));
}

base::Result<std::shared_ptr<Channel>> MockChannelFactory::Create(const base::Uuid& channelID,
                                                                   const ChannelConfig& config) {
  // Each channel gets its own copy of the scenario, while all of them share the factory's event
  // repository.
  return std::shared_ptr<Channel>(NewMockChannel(channelID, config, domainEventRepo_, scenario_));
}

std::string MockChannel::GetDeviceID() const {
  std::lock_guard lock(mu_);
  return deviceID_;
}

std::string MockChannel::GetOwnerRemoteID() const {
  std::lock_guard lock(mu_);
  return ownerRemoteID_;
}

ConnectionStatus MockChannel::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The suffix includes the "@", so a server name that merely ends like the group server does not
// match.
bool MockChannel::IsGroupJID(const std::string& jid) const { return jid.ends_with(kGroupSuffix); }

base::Status MockChannel::Connect(const base::Context&) {
  std::unique_lock lock(mu_);
  if (status_ == StatusConnected) return base::Ok();
  status_ = StatusConnecting;
  // A repeated call while pairing runs must not start a second clock, which would store the
  // connection events twice.
  if (pairingStarted_) return base::Ok();
  // Its own stop signal, not the caller's: the pairing goes on after the request that started it.
  auto [stop, cancel] = clocks_.context().WithCancel();
  stopCancel_ = cancel;
  pairingStarted_ = true;
  // Released before the task starts, because the task takes mu_ itself.
  lock.unlock();
  // The task keeps its own copy of this pairing's stop signal, so a later Connect with a new
  // signal cannot revive a clock that was cancelled.
  clocks_.Go("mock pairing clock", [this, stop = stop](const base::Context&) { runPairingClock(stop); });
  return base::Ok();
}

void MockChannel::runPairingClock(const base::Context& stop) {
  // A delay of zero skips the wait and connects at once.
  if (scenario_.AutoPairAfter.count() > 0 && stop.WaitFor(scenario_.AutoPairAfter)) return;
  // A disconnection that comes now waits until the connection's events are stored; one that came first stopped us.
  std::lock_guard storing(storing_);
  {
    std::lock_guard lock(mu_);
    // Checked again under mu_, the lock stopLocked runs under: a stop that came after the wait
    // ended is still seen, and none can slip in before the status is set.
    if (stop.Done()) return;
    status_ = StatusConnected;
  }
  // Not the stop signal: once the status says connected, its events are to be stored even if a
  // stop follows.
  const base::Context background = base::Context::Background();
  emitViaMapper(background, pellix::events::Event::Make(pellix::events::Connected{}));
  emitViaMapper(background, pellix::events::Event::Make(pellix::events::AppStateSyncComplete{.Name = "regular"}));
  emitInboundMessages(background);
}

void MockChannel::emitViaMapper(const base::Context& ctx, const pellix::events::Event& event) {
  save(ctx, whatsapp::mapper::MapEvent(ownerID_, nullptr, nullptr, event, instanceID_));
}

void MockChannel::save(const base::Context& ctx, const std::vector<core::repositories::DomainEventPtr>& mapped) {
  if (mapped.empty()) return;
  // A failed save is only logged, so Disconnect and the others still return Ok.
  if (base::Status s = domainEventRepo_->SaveAll(ctx, mapped); !s) {
    base::log::Default().Warn("mock channel: failed to persist mapped event",
                              {{"channelId", instanceID_.String()}, {"error", s.error()}});
  }
}

void MockChannel::emitInboundMessages(const base::Context& ctx) {
  for (size_t i = 0; i < scenario_.InboundMessages.size(); ++i) {
    const InboundSeed& seed = scenario_.InboundMessages[i];
    const base::Time now = base::Time::Now().UTC();
    auto content = base::json::Marshal(InternalTextContent{.Text = seed.Text});
    contracts::ChannelMessageReceivedPayload p{
        .ChannelID = instanceID_,
        .MessageID = deterministicID({"inbound", std::to_string(i), seed.RemoteID, seed.Text}),
        .InternalMessageID = base::Uuid::NewV4(),
        .RemoteID = seed.RemoteID,
        .SenderID = seed.SenderID.empty() ? seed.RemoteID : seed.SenderID,
        .FromMe = false,
        .Author = "HUMAN",
        .IsGroup = seed.RemoteID.ends_with(kGroupSuffix),
        .Timestamp = now.Unix(),
        .OccurredAt = now,
        .ObservedAt = now,
        .MessageType = contracts::MessageTypeText,
        .Content = {content ? *content : std::string()},
        .Platform = contracts::PlatformWhatsApp,
        .PlatformData = {},
        .OwnerID = ownerID_,
    };
    auto event = std::make_shared<const core::DomainEvent<contracts::ChannelMessageReceivedPayload>>(
        core::NewDomainEvent(events::MessageReceived, core::EntityID(instanceID_), core::OwnerID(ownerID_),
                             std::move(p)));
    // Saved one by one, so a failure costs only that message and the loop goes on.
    if (base::Status s = domainEventRepo_->Save(ctx, event); !s) {
      base::log::Default().Warn(
          "mock channel: failed to persist inbound message event",
          {{"channelId", instanceID_.String()}, {"remoteId", seed.RemoteID}, {"error", s.error()}});
    }
  }
}

// The caller holds mu_. Clearing pairingStarted_ is what lets a later Connect start a new clock.
void MockChannel::stopLocked() {
  if (stopCancel_) stopCancel_();
  stopCancel_ = nullptr;
  status_ = StatusDisconnected;
  pairingStarted_ = false;
}

base::Status MockChannel::Disconnect() {
  // Taken before mu_, in the same order as in runPairingClock; the reverse order could deadlock.
  // It also makes the disconnection event come after a connection's events that are already being
  // stored.
  std::lock_guard storing(storing_);
  {
    std::lock_guard lock(mu_);
    stopLocked();
  }
  emitViaMapper(base::Context::Background(), pellix::events::Event::Make(pellix::events::Disconnected{}));
  return base::Ok();
}

base::Status MockChannel::DisconnectForGatewayStop() {
  std::lock_guard storing(storing_);
  {
    std::lock_guard lock(mu_);
    stopLocked();
  }
  // Differs from Disconnect only in what is stored: the event comes from the mapper's gateway-stop
  // function.
  save(base::Context::Background(), whatsapp::mapper::MapGatewayStopDisconnect(ownerID_, instanceID_));
  return base::Ok();
}

base::Status MockChannel::Logout(const base::Context& ctx) {
  std::lock_guard storing(storing_);
  {
    std::lock_guard lock(mu_);
    stopLocked();
  }
  // Stored under the caller's context, unlike the two disconnects, which use the background one.
  emitViaMapper(ctx, pellix::events::Event::Make(pellix::events::LoggedOut{
                         .OnConnect = false, .Reason = pellix::events::ConnectFailureLoggedOut}));
  return base::Ok();
}

base::Result<base::Chan<QRCodeData>> MockChannel::GetQRChannel(const base::Context& ctx) {
  {
    // The lock ends with this block, since Connect below locks mu_ again.
    std::lock_guard lock(mu_);
    if (status_ == StatusConnected) return base::Fail(base::Error::New("already logged in"));
  }
  (void)Connect(ctx);
  // Sized to hold every frame, so all codes are queued and the stream closed before a reader
  // exists.
  base::Chan<QRCodeData> codes(scenario_.QRFrames.size());
  for (const auto& frame : scenario_.QRFrames) (void)codes.TrySend(QRCodeData{.Code = frame});
  codes.Close();
  return codes;
}

base::Chan<ContactSnapshot> MockChannel::StreamContactSnapshot(const base::Context&) {
  base::Chan<ContactSnapshot> out(scenario_.Contacts.size());
  for (const auto& c : scenario_.Contacts) (void)out.TrySend(c);
  out.Close();
  return out;
}

base::Chan<AvatarUpdate> MockChannel::HydrateAvatars(const base::Context&, const std::vector<std::string>&) {
  base::Chan<AvatarUpdate> out;
  // Closed without a single update, so a reader sees the end at once and does not wait.
  out.Close();
  return out;
}

std::string MockChannel::deterministicID(const std::vector<std::string>& parts) const {
  std::string name = instanceID_.String();
  for (const auto& p : parts) name.append("|").append(p);
  return base::Uuid::NewV5(MockIDNamespace(), name).String();
}

base::Result<SendMessageResult> MockChannel::SendMessage(const base::Context&, const SendMessageParams& params) {
  // The id names the content's JSON as deterministicID would, written straight after the rest of the name, so that
  // a large message is held once more here, not three times.
  std::string name = instanceID_.String() + "|send|" + params.To + "|" + params.MessageType + "|";
  const size_t prefix = name.size();
  base::json::Writer w(name);
  // The visit gives the concrete record type, which picks the codec that appends the JSON to name.
  const bool written = std::visit(
      [&](const auto& content) {
        name.reserve(prefix + base::json::detail::SizeHint(content));  // grown once, not doubled past a large text
        return static_cast<bool>(base::json::Codec<std::decay_t<decltype(content)>>::Write(w, content));
      },
      params.Content);
  // Cuts off anything half written: the id then names only the prefix, and the content to persist
  // ends up empty.
  if (!written) name.resize(prefix);
  std::string id = base::Uuid::NewV5(MockIDNamespace(), name).String();
  // Must follow the id, which needs the whole name; what remains is the JSON alone, moved into the
  // result.
  name.erase(0, prefix);
  return SendMessageResult{.MessageID = std::move(id),
                           .Timestamp = base::Time::Now().Unix(),
                           .PersistContent = {std::move(name)}};
}

}  // namespace tolm::gateway::channel::gateway::mock
