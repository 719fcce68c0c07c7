// The channel service in the application container: its components, the 37 use cases and controllers, the device
// name, the pool handed to a factory that evicts logged-out channels, the start-up reconnect of the channels that
// were live, the orderly disconnect at stop, and the event handlers' registration.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/log/logger.h"
#include "base/task_group.h"
#include "gateway/core/registry/container.h"
#include "gateway/core/registry/registry.h"
#include "gateway/internal/channel/repositories/channel_repository.h"
#include "gateway/internal/channel/services/pool/pool.h"

namespace tolm::gateway::channel {

// How long after start the reconnect task waits before it connects the stored live channels.
struct ReconnectTimings {
  std::chrono::steady_clock::duration delay = std::chrono::seconds(3);
};

// The module "channel".
core::Option Module(ReconnectTimings timings = {});

// The run modes' overlays: under "integration" and "e2e" every channel is a scripted test instance.
core::Overlays Overlays();

// Hands the factory, when it takes one, an evictor that removes a channel from the pool on a task of its own and
// returns once it is out: the channel asks from its client's event task and stores its logged-out event after that,
// so the next connect already makes a fresh instance. The removal never waits on the asking task (the client's
// disconnect ends the connection and leaves a running handler to finish alone), and the pool's last reference to the
// channel is dropped on the removal's task, not on the channel's own.
class AsyncEvictor final : public gateway::PoolEvictor {
 public:
  explicit AsyncEvictor(std::weak_ptr<pool::ChannelPool> pool) : pool_(std::move(pool)) {}
  ~AsyncEvictor() override { tasks_.Stop(); }
  void Remove(const base::Uuid& channelID) override;
  // Waits for the removal tasks to end.
  void Wait() { tasks_.Wait(); }

 private:
  std::weak_ptr<pool::ChannelPool> pool_;
  base::TaskGroup tasks_;
};

// The start hook's work, open to tests: the stored live channels are loaded now and connected one after the other,
// after the delay, on a task of `tasks`. Never fails.
void StartReconnect(const base::Context& ctx, repositories::ChannelRepository& repo,
                    std::shared_ptr<pool::ChannelPool> pool, base::TaskGroup& tasks, ReconnectTimings timings,
                    base::log::Logger log = base::log::Default());

}  // namespace tolm::gateway::channel
