// The store of the channel entity in gateway_channels, with its pending domain events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/internal/channel/entities/channel.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace tolm::gateway::channel::repositories {

struct ChannelPage {
  std::vector<entities::Channel> Channels;
  int64_t Total = 0;  // all the owner's channels that are not deleted, whatever the page
};

// Every operation runs on the transaction the context carries, else on the pool. A lookup that finds nothing
// gives no channel and no error.
class ChannelRepository {
 public:
  virtual ~ChannelRepository() = default;
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<entities::Channel>> Find(const base::Context& ctx, std::string_view id) = 0;
  // The owner's non-deleted channels, newest first, one page.
  virtual base::Result<ChannelPage> FindAll(const base::Context& ctx, std::string_view ownerID, int64_t limit,
                                            int64_t offset) = 0;
  // Channels that a start reconnects (Channel::ReconnectsAtStart), oldest first, as their status reads once the
  // connection events stored and not yet handled are applied the way their handlers will apply them: a start decides
  // on what the user last did, not on what the dispatcher had reached when the gateway stopped.
  virtual base::Result<std::vector<entities::Channel>> FindAllActive(const base::Context& ctx) = 0;
  // Whether a connection of the channel was begun (its connecting or connected event stored) after the stored event
  // `eventID`: a disconnection followed by one belongs to an earlier connection and no longer tells the status.
  virtual base::Result<bool> ConnectionBegunAfter(const base::Context& ctx, std::string_view channelID,
                                                  std::string_view eventID) = 0;
  virtual base::Result<std::optional<entities::Channel>> FindByName(const base::Context& ctx,
                                                                    std::string_view name) = 0;
  // The owner's newest non-deleted channel of that platform.
  virtual base::Result<std::optional<entities::Channel>> FindByOwnerAndPlatform(const base::Context& ctx,
                                                                                std::string_view ownerID,
                                                                                std::string_view platform) = 0;
  // Stores the pulled pending events, then inserts or updates the row. No version check: the last writer wins.
  virtual base::Status Save(const base::Context& ctx, entities::Channel& channel) = 0;
};

class SqliteChannelRepository final : public ChannelRepository {
 public:
  SqliteChannelRepository(std::shared_ptr<shared::sqlite::Handles> store,
                          std::shared_ptr<DomainEventRepository> domainEventRepo);

  base::Status Delete(const base::Context& ctx, std::string_view id) override;
  base::Result<std::optional<entities::Channel>> Find(const base::Context& ctx, std::string_view id) override;
  base::Result<ChannelPage> FindAll(const base::Context& ctx, std::string_view ownerID, int64_t limit,
                                    int64_t offset) override;
  base::Result<std::vector<entities::Channel>> FindAllActive(const base::Context& ctx) override;
  base::Result<bool> ConnectionBegunAfter(const base::Context& ctx, std::string_view channelID,
                                          std::string_view eventID) override;
  base::Result<std::optional<entities::Channel>> FindByName(const base::Context& ctx, std::string_view name) override;
  base::Result<std::optional<entities::Channel>> FindByOwnerAndPlatform(const base::Context& ctx,
                                                                        std::string_view ownerID,
                                                                        std::string_view platform) override;
  base::Status Save(const base::Context& ctx, entities::Channel& channel) override;

 private:
  std::shared_ptr<shared::sqlite::Handles> store_;
  std::shared_ptr<DomainEventRepository> domainEventRepo_;
};

}  // namespace tolm::gateway::channel::repositories
