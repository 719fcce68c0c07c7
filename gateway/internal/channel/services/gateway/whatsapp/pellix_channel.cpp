#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/programming_error.h"
#include "gateway/contracts/enums.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/services/gateway/whatsapp/helpers.h"
#include "gateway/internal/channel/services/gateway/whatsapp/inbound_media.h"
#include "gateway/internal/channel/services/gateway/whatsapp/jidutil/jidutil.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "gateway/internal/channel/services/gateway/whatsapp/qr_code_updated.h"
#include "pellix/store/errors.h"
#include "pellix/types/events/events.h"
#include "pellix/types/servers.h"
#include "pellix/util/log/stdout.h"

namespace tolm::gateway::channel::whatsapp {

namespace {

// How long a pairing may take from the first code on.
constexpr std::chrono::seconds kQRPairingTimeout{180};
// Codes waiting for a slow reader.
constexpr size_t kQRQueueSize = 10;

// Inbound media through the channel's own client.
class ClientMediaDownloader final : public MediaDownloader {
 public:
  explicit ClientMediaDownloader(pellix::Client& client) : client_(client) {}

  base::Result<std::string> Download(const base::Context& ctx, const google::protobuf::Message& part,
                                     int64_t maxBytes) override {
    // The client's cap counts what is transferred: the ciphertext with at most one block of padding and the MAC.
    constexpr uint64_t kEncryptionOverhead = 16 + 10;
    pellix::media::ProtoDownloadable downloadable(part);
    auto bytes = client_.Download(ctx, downloadable,
                                  pellix::media::DownloadOptions{.MaxBytes = static_cast<uint64_t>(maxBytes) +
                                                                             kEncryptionOverhead});
    if (!bytes) return base::Fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }

 private:
  pellix::Client& client_;
};

}  // namespace

base::Error deviceInvalidatedError() {
  return core::AppError{.Code = errors::CodeChannelDeviceInvalidated,
                        .Message = "channel session was invalidated by the platform; reconnect via QR pairing"}
      .AsError();
}

PellixChannel::PellixChannel(const base::Uuid& instanceID, std::string ownerID, std::string ownerRemoteID,
                             const PellixChannelDeps& deps, std::shared_ptr<pellix::store::Device> device,
                             std::weak_ptr<gateway::PoolEvictor> evictor)
    : instanceID_(instanceID), ownerID_(std::move(ownerID)), ownerRemoteID_(std::move(ownerRemoteID)),
      device_(std::move(device)), container_(deps.container), db_(deps.db), domainEventRepo_(deps.domainEventRepo), uow_(deps.uow),
      remoteProjRepo_(deps.remoteProjRepo), messageProjRepo_(deps.messageProjRepo), mediaStore_(deps.mediaStore),
      log_(deps.log), evictor_(std::move(evictor)), claims_(deps.claims) {
  if (!deps.endings) throw std::invalid_argument("a channel needs the process's client endings");
  client_ = pellix::Client::NewClient(device_, pellix::log::Stdout("pellix", "INFO", true), *deps.endings);
  client_->EnableAutoReconnect = true;
  client_->AutoTrustIdentity = true;
  // A message whose handling failed gets no answer and comes again; without the buffer its redelivery would meet a
  // Signal session that has moved past it and be dropped as already decrypted.
  client_->EnableDecryptedEventBuffer = true;
  if (deps.clientSetup) deps.clientSetup(*client_);
  std::tie(stopCtx_, stopCancel_) = base::Context::Background().WithCancel();
  if (claims_) claim_ = claims_->Hold(instanceID_, device_);
  inboundMedia_ = std::make_unique<InboundMedia>(
      mediaStore_, std::make_shared<ClientMediaDownloader>(*client_), instanceID_, [this] { return stopContext(); },
      log_);
}

PellixChannel::~PellixChannel() {
  // A client left reconnecting would go on without its channel: it stops first, and no reconnect holds it after.
  if (client_) client_->Disconnect();
  if (stopCancel_) stopCancel_();  // nobody else can reach the instance any more
  // Nothing of this instance may run once the members start to go: the QR forwarders, batches and snapshot senders.
  tasks_.Stop();
}

std::shared_ptr<PellixChannel> NewPellixChannel(const base::Uuid& instanceID, std::string ownerID,
                                               std::string ownerRemoteID, const PellixChannelDeps& deps,
                                               std::shared_ptr<pellix::store::Device> device,
                                               std::weak_ptr<gateway::PoolEvictor> evictor) {
  // When the owners let go of their last reference, the client is stopped on the releasing thread, so that it does
  // not reconnect on after the owner (and maybe the process) has moved on. The client's handler reaches the instance
  // only inside a counted call and never holds it, so the instance (and its client) never ends on one of the
  // client's threads. With no call running the release ends the instance at once; with one running (a history batch
  // being stored, or the call itself asked for the eviction and waits for it), a task of the process's endings
  // waits for the call to end and then ends the instance; the process joins those tasks at its stop.
  struct Owner {
    std::shared_ptr<PellixChannel> channel;
    std::shared_ptr<base::Visits> handlerCalls = std::make_shared<base::Visits>();
    ClientEndings* endings = nullptr;  // outlives the channel
    ~Owner() {
      if (!channel) return;
      (void)channel->Disconnect();  // ends the handlers' stop context too
      if (handlerCalls->CloseIfIdle()) {
        channel.reset();
        return;
      }
      auto held = std::make_shared<std::shared_ptr<PellixChannel>>(std::move(channel));
      const bool started = endings->Go("end channel", [held, calls = handlerCalls](const base::Context&) {
        calls->Close();
        held->reset();
      });
      if (!started) {
        // Past the process's stop: the call that runs now may not be ended under, so the instance is kept.
        base::ProgrammingError("a channel was let go of during a call after the client endings stopped");
        (void)new std::shared_ptr<PellixChannel>(std::move(*held));
      }
    }
  };
  auto owner = std::make_shared<Owner>();
  owner->endings = deps.endings.get();
  owner->channel = std::make_shared<PellixChannel>(instanceID, std::move(ownerID), std::move(ownerRemoteID), deps,
                                                   std::move(device), std::move(evictor));
  std::shared_ptr<base::Visits> calls = owner->handlerCalls;
  PellixChannel* raw = owner->channel.get();
  std::shared_ptr<PellixChannel> channel(std::move(owner), raw);
  // Handled in place, on the client's task: the client answers a message node only after this returns true, so a
  // message is acknowledged to the service once its events are committed and never before.
  channel->client_->AddEventHandlerWithSuccessStatus([calls, raw](const pellix::events::Event& event) {
    auto call = calls->Enter();
    return call && raw->handleEvent(event);
  });
  return channel;
}

base::Context PellixChannel::stopContext() const {
  std::shared_lock lock(mu_);
  return stopCtx_;
}

void PellixChannel::setStatus(const gateway::ConnectionStatus& status) {
  std::unique_lock lock(mu_);
  status_ = status;
}

base::Status PellixChannel::Connect(const base::Context& ctx) {
  base::CancelFunc previous;
  {
    std::unique_lock lock(mu_);
    status_ = gateway::StatusConnecting;
    previous = std::move(stopCancel_);
    std::tie(stopCtx_, stopCancel_) = base::Context::Background().WithCancel();
  }
  // The work of the previous connection ends with it, instead of running on unowned.
  if (previous) previous();
  const bool paired = device_->GetID().has_value();
  if (!paired) purgeStaleDevices(ctx);
  base::Status connected = client_->Connect();
  if (connected) return base::Ok();
  if (paired && connected.error().Text().find("websocket is already connected") != std::string::npos) {
    return base::Ok();
  }
  setStatus(gateway::StatusDisconnected);
  if (connected.error().Is(pellix::store::ErrDeviceDeleted)) return base::Fail(deviceInvalidatedError());
  if (!paired) return connected;
  return base::Fail(base::Error::Wrap("failed to connect", connected.error()));
}

base::Status PellixChannel::Disconnect() {
  base::CancelFunc stop;
  {
    std::shared_lock lock(mu_);
    stop = stopCancel_;
  }
  if (stop) stop();
  client_->Disconnect();
  setStatus(gateway::StatusDisconnected);
  return base::Ok();
}

gateway::ConnectionStatus PellixChannel::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

base::Status PellixChannel::Logout(const base::Context& ctx) {
  if (base::Status s = client_->Logout(ctx); !s) return s;
  setStatus(gateway::StatusDisconnected);
  // The client tells of no logout that it was asked for, yet the stored status must hear of it: left as it was, a
  // start would reconnect the channel with a new, unpaired device. The device is gone already, so a failure here
  // is reported and the logout still stands.
  const mapper::DomainEvents loggedOut = mapper::MapEvent(
      ownerID_, nullptr, nullptr,
      pellix::events::Event::Make(pellix::events::LoggedOut{.OnConnect = false,
                                                            .Reason = pellix::events::ConnectFailureLoggedOut}),
      instanceID_);
  if (base::Status s = saveEvents(base::Context::Background(), loggedOut); !s) {
    log_.Warn("failed to store the logout", {{"instanceId", instanceID_.String()}, {"error", s.error()}});
  }
  return base::Ok();
}

std::string PellixChannel::GetOwnerRemoteID() const {
  auto id = device_->GetID();
  if (!id) return {};
  return jidutil::StripDeviceSuffix(resolvePN(device_.get(), id->ToNonAD()).String());
}

std::string PellixChannel::GetDeviceID() const {
  auto id = device_->GetID();
  return id ? id->String() : std::string();
}

base::Uuid PellixChannel::GetChannelID() const { return instanceID_; }

bool PellixChannel::IsGroupJID(const std::string& jid) const {
  static const std::string kSuffix = "@" + std::string(pellix::types::GroupServer);
  return jid.size() >= 5 && jid.ends_with(kSuffix);
}

void PellixChannel::purgeStaleDevices(const base::Context& ctx) {
  if (ownerRemoteID_.empty() || !container_) return;
  const std::string target = jidutil::StripDeviceSuffix(ownerRemoteID_);
  const std::string channelID = instanceID_.String();
  auto devices = container_->GetAllDevices(ctx);
  if (!devices) {
    log_.Warn("purge stale devices: list failed", {{"channelId", channelID}, {"error", devices.error()}});
    return;
  }
  for (const auto& device : *devices) {
    auto id = device ? device->GetID() : std::nullopt;
    if (!id || jidutil::StripDeviceSuffix(id->String()) != target) continue;
    const std::string jid = id->String();
    // Another gateway channel linked to the same account is using this device right now.
    if (claims_) {
      if (auto holder = claims_->HolderOf(*id, instanceID_)) {
        log_.Info("purge stale devices: kept, in use by another channel",
                  {{"channelId", channelID}, {"jid", jid}, {"holderId", holder->String()}});
        continue;
      }
    }
    log_.Info("purge stale devices: deleting", {{"channelId", channelID}, {"jid", jid}});
    if (base::Status s = device->Delete(ctx); !s) {
      log_.Warn("purge stale devices: delete failed", {{"channelId", channelID}, {"jid", jid}, {"error", s.error()}});
    }
  }
}

base::Result<base::Chan<gateway::QRCodeData>> PellixChannel::GetQRChannel(const base::Context& ctx) {
  if (device_->GetID()) return base::Fail(base::Error::New("already logged in"));
  purgeStaleDevices(ctx);
  client_->Disconnect();
  // The pairing outlives the request that started it; it ends with its time-out or with this instance.
  auto [qrCtx, qrCancel] = tasks_.context().WithTimeout(kQRPairingTimeout);
  auto items = client_->GetQRChannel(qrCtx);
  if (!items) {
    qrCancel();
    return base::Fail(base::Error::Wrap("failed to get QR channel", items.error()));
  }
  base::Chan<gateway::QRCodeData> out(kQRQueueSize);
  if (base::Status s = client_->Connect(); !s) {
    qrCancel();
    if (s.error().Is(pellix::store::ErrDeviceDeleted)) return base::Fail(deviceInvalidatedError());
    return base::Fail(base::Error::Wrap("failed to connect for QR", s.error()));
  }
  const bool started = tasks_.Go("qr forwarder", [this, qrCancel, out, in = *items](const base::Context& group) {
    forwardQRCodes(group, qrCancel, out, in);
  });
  if (!started) {
    out.Close();
    qrCancel();
  }
  return out;
}

void PellixChannel::forwardQRCodes(const base::Context& group, base::CancelFunc qrCancel,
                                   base::Chan<gateway::QRCodeData> out, base::Chan<pellix::pair::QRChannelItem> in) {
  const std::string id = instanceID_.String();
  for (;;) {
    auto next = in.Recv(group);
    if (!next || !*next) break;  // the client closed its queue, or this instance is going away
    const pellix::pair::QRChannelItem& item = **next;
    if (item.Event == pellix::pair::QRChannelEventCode) {
      if (!out.Send(group, gateway::QRCodeData{.Code = item.Code})) break;
      contracts::ChannelSpecialPlatformEventReceivedPayload payload{
          .ChannelID = instanceID_,
          .EventName = "channel.gateway.qr_code_updated",
          .EventType = "qr_code_updated",
          .Platform = contracts::PlatformWhatsApp,
          .Payload = base::json::RawJson{MarshalContent(WhatsAppQRCodeUpdated{.Code = item.Code})},
          .OwnerID = ownerID_,
      };
      auto event = std::make_shared<const core::DomainEvent<contracts::ChannelSpecialPlatformEventReceivedPayload>>(
          core::NewDomainEvent(events::GatewayPlatformEvent, core::EntityID(instanceID_), core::OwnerID(ownerID_),
                               std::move(payload)));
      if (base::Status s = saveEvents(base::Context::Background(), {event}); !s) {
        log_.Warn("failed to publish QR code event", {{"instanceId", id}, {"error", s.error()}});
      }
      continue;
    }
    if (item.Event == "success") {
      log_.Info("QR code login success", {{"instanceId", id}});
    } else if (item.Event == "timeout") {
      log_.Warn("QR code timeout", {{"instanceId", id}});
    } else {
      log_.Warn("QR channel event", {{"instanceId", id},
                                     {"event", item.Event},
                                     {"error", item.Error ? item.Error->Text() : std::string("<nil>")}});
    }
    break;
  }
  out.Close();
  qrCancel();
}

}  // namespace tolm::gateway::channel::whatsapp
