// The channel pool: the live gateway instances by channel id, one per channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/sqlite/tx_free_mutex.h"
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
// Get and Count take no lock: they read the map as last published, so a handler may look a channel up inside a
// transaction. Register holds the write lock across the factory's Create, so two registrations of one id make one
// instance; Create therefore must not call back into the pool. Remove and DisconnectAll take the instances out under
// the lock and disconnect them after releasing it, since a Disconnect writes to the database (its disconnection
// event) and may wait for the client's own writers, while a transaction could be waiting for the lock. Until an
// instance taken out has disconnected, a Register of its id waits, so one channel never has two live instances.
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
  using channelMap = std::map<base::Uuid, std::shared_ptr<gateway::Channel>>;

  // Publishes a copy of the map changed by edit; with mu_ held.
  template <class Edit>
  void publish(Edit edit);
  // Ends the leave of the ids taken out (with mu_ not held) and wakes the registrations waiting for them.
  void left(const std::vector<base::Uuid>& ids);

  std::atomic<std::shared_ptr<const channelMap>> channels_{std::make_shared<const channelMap>()};
  base::sqlite::TxFreeMutex mu_{"channel pool"};  // serialises the writers: guards the publishing of channels_
                                                  // and leaving_
  std::set<base::Uuid> leaving_;                  // ids taken out whose Disconnect has not returned yet
  std::condition_variable_any leftCv_;            // with mu_: an id left leaving_
  std::shared_ptr<gateway::ChannelFactory> factory_;
  base::log::Logger log_;
};

// An empty pool over the factory.
std::shared_ptr<ChannelPoolImpl> NewChannelPool(std::shared_ptr<gateway::ChannelFactory> factory,
                                                base::log::Logger logger = base::log::Default());

}  // namespace tolm::gateway::channel::pool
