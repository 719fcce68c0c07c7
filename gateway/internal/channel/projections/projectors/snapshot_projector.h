// Copies a channel's contacts and groups from the gateway port into the read model when its synchronisation with
// the platform completes, repairs LID chat addresses of stored messages, backfills previews and loads avatars.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/logger.h"
#include "base/task_group.h"
#include "base/uuid.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/services/pool/pool.h"

namespace tolm::gateway::channel::projectors {

// What one snapshot run received; the counts are the entries received, not the rows written.
struct SnapshotResult {
  base::Uuid ChannelID{};
  std::string OwnerID{};
  int32_t Total = 0;
  int32_t Inserted = 0;  // the same as Total
};

class RemoteSnapshotProjector {
 public:
  RemoteSnapshotProjector(std::shared_ptr<pool::ChannelPool> pool,
                          std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                          std::shared_ptr<repositories::MessageProjectionRepository> msgRepo,
                          base::log::Logger logger = base::log::Default());
  // Stops the avatar tasks.
  ~RemoteSnapshotProjector();
  RemoteSnapshotProjector(const RemoteSnapshotProjector&) = delete;
  RemoteSnapshotProjector& operator=(const RemoteSnapshotProjector&) = delete;

  // For a "channel.gateway.sync_complete" event. Nothing and no error when the channel is not pooled. The only
  // error is a payload that does not decode; every later failure is logged and the run goes on. Blocks while the
  // port streams the snapshot; the avatars load afterwards on a task of their own.
  base::Result<std::optional<SnapshotResult>> SyncContactSnapshot(const base::Context& ctx,
                                                                  const core::DomainEventI& event);

  // Cancels the avatar tasks and joins them. The channel module's stop calls it before the store closes, so no
  // task outlives the store. Later runs start no avatar task.
  void Stop();
  // Joins the avatar tasks started so far without cancelling them.
  void Wait();

 private:
  void normalizeLIDMessages(const base::Context& ctx, gateway::Channel& ch, const std::string& channelID);
  void hydrateContactAvatars(std::shared_ptr<gateway::Channel> ch, std::string channelID,
                             std::vector<std::string> remoteIDs);

  std::shared_ptr<pool::ChannelPool> pool_;
  std::shared_ptr<repositories::RemoteProjectionRepository> repo_;
  std::shared_ptr<repositories::MessageProjectionRepository> msgRepo_;
  base::log::Logger log_;
  base::TaskGroup avatars_;
};

std::shared_ptr<RemoteSnapshotProjector> NewRemoteSnapshotProjector(
    std::shared_ptr<pool::ChannelPool> pool, std::shared_ptr<repositories::RemoteProjectionRepository> repo,
    std::shared_ptr<repositories::MessageProjectionRepository> msgRepo,
    base::log::Logger logger = base::log::Default());

}  // namespace tolm::gateway::channel::projectors
