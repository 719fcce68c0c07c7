#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"

#include <utility>

#include "gateway/core/errors/app_error.h"

namespace tolm::gateway::channel::whatsapp {

PellixChannel::PellixChannel(const base::Uuid& instanceID, std::string ownerID, std::string ownerRemoteID,
                             const PellixChannelDeps& deps, std::shared_ptr<pellix::store::Device> device,
                             std::weak_ptr<gateway::PoolEvictor> evictor)
    : instanceID_(instanceID), ownerID_(std::move(ownerID)), ownerRemoteID_(std::move(ownerRemoteID)),
      device_(std::move(device)), container_(deps.container), db_(deps.db), domainEventRepo_(deps.domainEventRepo),
      remoteProjRepo_(deps.remoteProjRepo), messageProjRepo_(deps.messageProjRepo), mediaStore_(deps.mediaStore),
      log_(deps.log), evictor_(std::move(evictor)) {}

PellixChannel::~PellixChannel() = default;

std::shared_ptr<PellixChannel> NewPellixChannel(const base::Uuid& instanceID, std::string ownerID,
                                               std::string ownerRemoteID, const PellixChannelDeps& deps,
                                               std::shared_ptr<pellix::store::Device> device,
                                               std::weak_ptr<gateway::PoolEvictor> evictor) {
  return std::make_shared<PellixChannel>(instanceID, std::move(ownerID), std::move(ownerRemoteID), deps,
                                         std::move(device), std::move(evictor));
}

base::Status PellixChannel::Connect(const base::Context&) { return base::Fail(base::Error::New("not yet")); }
base::Status PellixChannel::Disconnect() { return base::Ok(); }
gateway::ConnectionStatus PellixChannel::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}
base::Result<base::Chan<gateway::QRCodeData>> PellixChannel::GetQRChannel(const base::Context&) {
  return base::Fail(base::Error::New("not yet"));
}
base::Status PellixChannel::Logout(const base::Context&) { return base::Fail(base::Error::New("not yet")); }
std::string PellixChannel::GetOwnerRemoteID() const { return {}; }
std::string PellixChannel::GetDeviceID() const { return {}; }
base::Uuid PellixChannel::GetChannelID() const { return instanceID_; }
bool PellixChannel::IsGroupJID(const std::string&) const { return false; }
base::Chan<gateway::ContactSnapshot> PellixChannel::StreamContactSnapshot(const base::Context&) {
  base::Chan<gateway::ContactSnapshot> out;
  out.Close();
  return out;
}
std::string PellixChannel::LocateMedia(const WAWebProtobufsE2E::Message*) { return {}; }

}  // namespace tolm::gateway::channel::whatsapp
