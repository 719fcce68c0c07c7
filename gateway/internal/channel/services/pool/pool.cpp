#include "gateway/internal/channel/services/pool/pool.h"

#include <mutex>

namespace tolm::gateway::channel::pool {

ChannelPoolImpl::ChannelPoolImpl(std::shared_ptr<gateway::ChannelFactory> factory, base::log::Logger logger)
    : factory_(std::move(factory)), log_(std::move(logger)) {}

std::shared_ptr<ChannelPoolImpl> NewChannelPool(std::shared_ptr<gateway::ChannelFactory> factory,
                                                base::log::Logger logger) {
  return std::make_shared<ChannelPoolImpl>(std::move(factory), std::move(logger));
}

int ChannelPoolImpl::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(channels_.size());
}

std::pair<std::shared_ptr<gateway::Channel>, bool> ChannelPoolImpl::Get(const base::Uuid& channelID) const {
  std::shared_lock lock(mu_);
  auto it = channels_.find(channelID);
  if (it == channels_.end()) return {nullptr, false};
  return {it->second, true};
}

base::Result<std::shared_ptr<gateway::Channel>> ChannelPoolImpl::Register(const base::Context&,
                                                                          const base::Uuid& channelID,
                                                                          const gateway::ChannelConfig& config) {
  std::unique_lock lock(mu_);
  if (auto it = channels_.find(channelID); it != channels_.end()) return it->second;
  auto created = factory_->Create(channelID, config);
  if (!created) return base::Fail(created.error());
  channels_.emplace(channelID, *created);
  log_.Info("channel registered in pool", {{"channelId", channelID.String()}});
  return *created;
}

void ChannelPoolImpl::Remove(const base::Uuid& channelID) {
  std::unique_lock lock(mu_);
  auto it = channels_.find(channelID);
  if (it == channels_.end()) return;
  // An instance may remove itself from its own task: keep it alive until the lock is released.
  std::shared_ptr<gateway::Channel> held = std::move(it->second);
  channels_.erase(it);
  (void)held->Disconnect();
  log_.Info("channel removed from pool", {{"channelId", channelID.String()}});
  lock.unlock();
}

void ChannelPoolImpl::DisconnectAll() {
  std::unique_lock lock(mu_);
  std::map<base::Uuid, std::shared_ptr<gateway::Channel>> held;
  held.swap(channels_);
  for (const auto& [id, ch] : held) {
    (void)gateway::DisconnectForGatewayStop(*ch);
    log_.Info("disconnected channel", {{"channelId", id.String()}});
  }
  lock.unlock();
}

}  // namespace tolm::gateway::channel::pool
