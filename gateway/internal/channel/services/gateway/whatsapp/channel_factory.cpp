/*
 * Builds WhatsApp channels around device records from the store's container. Create branches on
 * the stored owner address: without one it takes a new device, with one CreateWithJID tries the
 * exact record, then a scan by user, then a new device. Both ways end in make, which gives every
 * channel the same deps_ and so the same claims, the record of which channel holds which device
 * that the lookups consult. The evictor is the only state that changes after construction.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/channel_factory.h"

#include <utility>

#include "pellix/types/jid.h"

namespace tolm::gateway::channel::whatsapp {

namespace {

// Runs before deps_ is initialised, since that member is const and cannot be completed later.
// Claims passed in by the caller are kept, so several factories can share one set.
PellixChannelDeps withClaims(PellixChannelDeps deps) {
  if (!deps.claims) deps.claims = std::make_shared<DeviceClaims>();
  return deps;
}

}  // namespace

PellixChannelFactory::PellixChannelFactory(PellixChannelDeps deps) : deps_(withClaims(std::move(deps))) {}

base::Result<std::shared_ptr<gateway::Channel>> PellixChannelFactory::Create(const base::Uuid& integrationID,
                                                                             const gateway::ChannelConfig& config) {
  if (!config.OwnerRemoteID.empty()) return CreateWithJID(integrationID, config.OwnerRemoteID, config);
  auto channel = make(integrationID, config, deps_.container->NewDevice());
  deps_.log.Info("created pellix channel", {{"channelId", integrationID.String()}});
  return channel;
}

base::Result<std::shared_ptr<gateway::Channel>> PellixChannelFactory::CreateWithJID(
    const base::Uuid& integrationID, const std::string& jidStr, const gateway::ChannelConfig& config) {
  const std::string channelID = integrationID.String();
  auto jid = pellix::types::ParseJID(jidStr);
  // An address that does not parse fails the creation; it does not fall through to a new device.
  if (!jid) return base::Fail(jid.error());
  auto device = deps_.container->GetDevice(base::Context::Background(), *jid);
  // Only a lookup that succeeds with null goes on to the fallbacks. Treating a store error the
  // same way would give an account that is already linked a fresh, unpaired device.
  if (!device) return base::Fail(device.error());
  std::shared_ptr<pellix::store::Device> chosen = *device;
  if (chosen) {
    // The channel's own id is passed so that a claim it already holds does not count: making the
    // same channel again finds its device free.
    if (auto holder = deps_.claims->HolderOf(chosen->GetJID(), integrationID)) {
      deps_.log.Warn("device in use by another channel, not shared",
                     {{"channelId", channelID}, {"jid", jidStr}, {"holderId", holder->String()}});
      // Clearing the choice sends a held device down the same path as a missing one: the scan
      // next, then a new device.
      chosen = nullptr;
    }
  }
  if (!chosen) {
    chosen = findDeviceByUserJID(integrationID, jidStr);
    if (chosen) {
      deps_.log.Info("found device by user JID scan (legacy record)",
                     {{"channelId", channelID}, {"storedJID", jidStr}, {"deviceJID", chosen->GetJID().String()}});
    }
  }
  if (!chosen) {
    deps_.log.Warn("device not found for JID, creating new device", {{"channelId", channelID}, {"jid", jidStr}});
    // The new device is not linked yet, while config still carries the old OwnerRemoteID into
    // make.
    chosen = deps_.container->NewDevice();
  }
  auto channel = make(integrationID, config, std::move(chosen));
  deps_.log.Info("created pellix channel from existing JID", {{"channelId", channelID}, {"jid", jidStr}});
  return channel;
}

std::shared_ptr<pellix::store::Device> PellixChannelFactory::findDeviceByUserJID(const base::Uuid& integrationID,
                                                                                 const std::string& jidStr) {
  // The qualified name calls the namespace's free function; unqualified, the name would find this
  // member. The predicate returns true for a device to pass over, one held by another channel.
  return whatsapp::findDeviceByUserJID(*deps_.container, jidStr, deps_.log,
                                       [&](const pellix::store::Device& device) {
                                         return deps_.claims->HolderOf(device.GetJID(), integrationID).has_value();
                                       });
}

std::shared_ptr<gateway::Channel> PellixChannelFactory::make(const base::Uuid& integrationID,
                                                             const gateway::ChannelConfig& config,
                                                             std::shared_ptr<pellix::store::Device> device) {
  // Copied under the lock, which is released before the channel is built, so construction never
  // runs while mu_ is held. The pointer stays weak, so a channel does not keep the pool alive.
  std::weak_ptr<gateway::PoolEvictor> evictor;
  {
    std::lock_guard lock(mu_);
    evictor = evictor_;
  }
  return NewPellixChannel(integrationID, config.OwnerID, config.OwnerRemoteID, deps_, std::move(device),
                          std::move(evictor));
}

void PellixChannelFactory::SetEvictor(std::weak_ptr<gateway::PoolEvictor> evictor) {
  std::lock_guard lock(mu_);
  evictor_ = std::move(evictor);
}

base::Status PellixChannelFactory::Close() { return base::Ok(); }

std::shared_ptr<PellixChannelFactory> NewPellixChannelFactory(
    const PellixStore& store, std::shared_ptr<core::repositories::DomainEventRepository> repo,
    std::shared_ptr<repositories::RemoteProjectionRepository> remoteRepo,
    std::shared_ptr<repositories::MessageProjectionRepository> messageRepo,
    std::shared_ptr<const MediaStore> mediaStore, std::shared_ptr<ClientEndings> endings, base::log::Logger log,
    ClientSetup clientSetup,
    std::shared_ptr<core::unitofwork::UnitOfWork> uow) {
  // claims is left null for the constructor to fill, so each factory made here tracks its own
  // devices; two such factories do not see each other's claims.
  return std::make_shared<PellixChannelFactory>(PellixChannelDeps{.container = store.Container,
                                                                  .db = store.DB,
                                                                  .domainEventRepo = std::move(repo),
                                                                  .uow = std::move(uow),
                                                                  .remoteProjRepo = std::move(remoteRepo),
                                                                  .messageProjRepo = std::move(messageRepo),
                                                                  .mediaStore = std::move(mediaStore),
                                                                  .log = std::move(log),
                                                                  .claims = nullptr,
                                                                  .clientSetup = std::move(clientSetup),
                                                                  .endings = std::move(endings)});
}

}  // namespace tolm::gateway::channel::whatsapp
