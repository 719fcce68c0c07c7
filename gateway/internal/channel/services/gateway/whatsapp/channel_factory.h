// Makes the WhatsApp channels: finds the device record of the channel's account, or starts a new unpaired one.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log/logger.h"
#include "base/uuid.h"
#include "gateway/core/repositories/domain_event_repository.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/services/gateway/channel.h"
#include "gateway/internal/channel/services/gateway/whatsapp/media_store.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_channel.h"
#include "gateway/internal/channel/services/gateway/whatsapp/pellix_store.h"

namespace tolm::gateway::channel::whatsapp {

class PellixChannelFactory final : public gateway::ChannelFactory,
                                   public gateway::EvictorSetter,
                                   public gateway::FactoryCloser {
 public:
  // `deps.claims` is made here when absent: the factory tracks the device of every channel it made.
  explicit PellixChannelFactory(PellixChannelDeps deps);

  // An empty OwnerRemoteID gives a new unpaired device; otherwise CreateWithJID.
  base::Result<std::shared_ptr<gateway::Channel>> Create(const base::Uuid& integrationID,
                                                         const gateway::ChannelConfig& config) override;
  // The stored device of that exact address, else the account's latest device, else a new one. A device that a
  // live channel of another id is using is never handed out a second time.
  base::Result<std::shared_ptr<gateway::Channel>> CreateWithJID(const base::Uuid& integrationID,
                                                                const std::string& jidStr,
                                                                const gateway::ChannelConfig& config);
  // For instances made from now on.
  void SetEvictor(std::weak_ptr<gateway::PoolEvictor> evictor) override;
  // Leaves every instance and the store open.
  base::Status Close() override;

 private:
  std::shared_ptr<gateway::Channel> make(const base::Uuid& integrationID, const gateway::ChannelConfig& config,
                                         std::shared_ptr<pellix::store::Device> device);
  // The account's latest stored device that no other live channel uses, or null.
  std::shared_ptr<pellix::store::Device> findDeviceByUserJID(const base::Uuid& integrationID,
                                                             const std::string& jidStr);

  const PellixChannelDeps deps_;
  mutable std::mutex mu_;                           // guards evictor_
  std::weak_ptr<gateway::PoolEvictor> evictor_;     // empty until SetEvictor
};

std::shared_ptr<PellixChannelFactory> NewPellixChannelFactory(
    const PellixStore& store, std::shared_ptr<core::repositories::DomainEventRepository> repo,
    std::shared_ptr<repositories::RemoteProjectionRepository> remoteRepo,
    std::shared_ptr<repositories::MessageProjectionRepository> messageRepo,
    std::shared_ptr<const MediaStore> mediaStore, std::shared_ptr<ClientEndings> endings,
    base::log::Logger log = base::log::Default(),
    ClientSetup clientSetup = {}, std::shared_ptr<core::unitofwork::UnitOfWork> uow = nullptr);

}  // namespace tolm::gateway::channel::whatsapp
