// The write-side store of the remote entity over gateway_remotes. Provided by the module; nothing calls it today.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "gateway/internal/channel/entities/remote.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace tolm::gateway::channel::repositories {

// The namespace of the name-based identifiers of remote entities; changing it changes every derived identifier.
const base::Uuid& remoteNamespace();

// The entity identifier of a chat: version-5 UUID in remoteNamespace over the channel id text exactly as given,
// "|" and the remote id. The identifier is derived, never stored.
base::Uuid RemoteEntityID(std::string_view channelID, std::string_view remoteID);

class RemoteRepository {
 public:
  virtual ~RemoteRepository() = default;
  virtual base::Result<std::optional<entities::Remote>> Find(const base::Context& ctx, std::string_view channelID,
                                                             std::string_view remoteID) = 0;
  virtual base::Status Save(const base::Context& ctx, entities::Remote& remote) = 0;
};

class SqliteRemoteRepository final : public RemoteRepository {
 public:
  SqliteRemoteRepository(std::shared_ptr<shared::sqlite::Handles> store,
                         std::shared_ptr<DomainEventRepository> domainEventRepo);

  // The owner is the channel row's, empty when it is gone.
  base::Result<std::optional<entities::Remote>> Find(const base::Context& ctx, std::string_view channelID,
                                                     std::string_view remoteID) override;
  // Stores the pulled events first; then the chat-setting columns, keeping name, avatar, counter and preview.
  base::Status Save(const base::Context& ctx, entities::Remote& remote) override;

 private:
  std::shared_ptr<shared::sqlite::Handles> store_;
  std::shared_ptr<DomainEventRepository> domainEventRepo_;
};

}  // namespace tolm::gateway::channel::repositories
