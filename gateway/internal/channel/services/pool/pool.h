// The channel pool: the live gateway instances by channel id, one per channel.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/uuid.h"
#include "gateway/internal/channel/services/gateway/channel.h"

namespace tolm::gateway::channel::pool {

class ChannelPool : public gateway::PoolEvictor {
 public:
  ~ChannelPool() override = default;
  virtual int Count() const = 0;
  virtual void DisconnectAll() = 0;
  // The instance and true, or null and false.
  virtual std::pair<std::shared_ptr<gateway::Channel>, bool> Get(const base::Uuid& channelID) const = 0;
  // The pooled instance of the id (the configuration is then ignored), or a new one from the factory.
  virtual base::Result<std::shared_ptr<gateway::Channel>> Register(const base::Context& ctx,
                                                                   const base::Uuid& channelID,
                                                                   const gateway::ChannelConfig& config) = 0;
  // Disconnects and forgets the instance; an unknown id changes nothing.
  void Remove(const base::Uuid& channelID) override = 0;
};

// No size limit, no idle eviction, no health checks: an instance leaves only through Remove or DisconnectAll.
// Register holds the write lock across the factory's Create, so two registrations of one id make one instance and
// every other operation waits meanwhile; Remove and DisconnectAll hold it across Disconnect. Create and Disconnect
// therefore must not call back into the pool.
class ChannelPoolImpl final : public ChannelPool {
 public:
  explicit ChannelPoolImpl(std::shared_ptr<gateway::ChannelFactory> factory,
                           base::log::Logger logger = base::log::Default());

  int Count() const override;
  void DisconnectAll() override;
  std::pair<std::shared_ptr<gateway::Channel>, bool> Get(const base::Uuid& channelID) const override;
  base::Result<std::shared_ptr<gateway::Channel>> Register(const base::Context& ctx, const base::Uuid& channelID,
                                                           const gateway::ChannelConfig& config) override;
  void Remove(const base::Uuid& channelID) override;

  const std::shared_ptr<gateway::ChannelFactory>& factory() const { return factory_; }

 private:
  std::map<base::Uuid, std::shared_ptr<gateway::Channel>> channels_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<gateway::ChannelFactory> factory_;
  base::log::Logger log_;
};

// An empty pool over the factory.
std::shared_ptr<ChannelPoolImpl> NewChannelPool(std::shared_ptr<gateway::ChannelFactory> factory,
                                                base::log::Logger logger = base::log::Default());

}  // namespace tolm::gateway::channel::pool
