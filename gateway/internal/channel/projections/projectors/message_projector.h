// Keeps gateway_messages in step with the message events: inserts once, edits, soft deletes, receipts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "gateway/internal/channel/projections/projectors/phone_addresses.h"
#include "gateway/internal/channel/projections/projectors/projector.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"

namespace tolm::gateway::channel::projectors {

class MessageProjector final : public MultiEventProjector {
 public:
  // The edit and delete projections load, change and save a row: they run inside uow (may be null in tests that
  // do not race), so a concurrent writer cannot lose or be lost between the read and the write. A received message's
  // row and its chat's unread counter (in remotes) are written in one unit too, the counter only when the message
  // first reaches the read model live: with a new row, or by taking over the row a history batch stored first.
  // `phones` tells whether a history row names the live message's chat and sender in another address form.
  MessageProjector(std::shared_ptr<repositories::MessageProjectionRepository> repo,
                   std::shared_ptr<repositories::RemoteProjectionRepository> remotes,
                   std::shared_ptr<core::unitofwork::UnitOfWork> uow, std::shared_ptr<PhoneAddresses> phones,
                   base::log::Logger logger = base::log::Default());

  std::vector<std::string> EventNames() const override;
  base::Status Handle(const base::Context& ctx, const core::DomainEventI& event) override;

 private:
  template <class P>
  base::Status insertNew(const base::Context& ctx, const core::DomainEventI& event, const char* direction,
                         const char* duplicateText);
  base::Result<bool> takeOverHistoryRow(const base::Context& tx, const records::Message& message);
  base::Status handleReceived(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleSent(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleEdited(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleDeleted(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleDelivered(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleSeen(const base::Context& ctx, const core::DomainEventI& event);

  std::shared_ptr<repositories::MessageProjectionRepository> repo_;
  std::shared_ptr<repositories::RemoteProjectionRepository> remotes_;
  std::shared_ptr<core::unitofwork::UnitOfWork> uow_;
  std::shared_ptr<PhoneAddresses> phones_;
  base::log::Logger log_;
};

std::shared_ptr<MessageProjector> NewMessageProjector(std::shared_ptr<repositories::MessageProjectionRepository> repo,
                                                      std::shared_ptr<repositories::RemoteProjectionRepository> remotes,
                                                      std::shared_ptr<core::unitofwork::UnitOfWork> uow,
                                                      std::shared_ptr<PhoneAddresses> phones,
                                                      base::log::Logger logger = base::log::Default());

}  // namespace tolm::gateway::channel::projectors
