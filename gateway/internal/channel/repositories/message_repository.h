// The write-side store of the message entity over gateway_messages. Registered by the module; nothing calls it at
// run time today.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "gateway/internal/channel/entities/message.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace tolm::gateway::channel::repositories {

class MessageRepository {
 public:
  virtual ~MessageRepository() = default;
  virtual base::Result<std::optional<entities::Message>> Find(const base::Context& ctx,
                                                              std::string_view messageID) = 0;
  virtual base::Status Save(const base::Context& ctx, entities::Message& message) = 0;
};

class SqliteMessageRepository final : public MessageRepository {
 public:
  SqliteMessageRepository(std::shared_ptr<shared::sqlite::Handles> store,
                          std::shared_ptr<DomainEventRepository> domainEventRepo);

  // The table has no owner column: the owner comes back empty. A NULL type reads as "TEXT".
  base::Result<std::optional<entities::Message>> Find(const base::Context& ctx, std::string_view messageID) override;
  // Stores the pulled events first; receipts stay NULL on insert and untouched on update.
  base::Status Save(const base::Context& ctx, entities::Message& message) override;

 private:
  std::shared_ptr<shared::sqlite::Handles> store_;
  std::shared_ptr<DomainEventRepository> domainEventRepo_;
};

}  // namespace tolm::gateway::channel::repositories
