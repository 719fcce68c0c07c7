// Keeps the chat rows of gateway_remotes in step: creation, updates, deletion, chat settings and the preview.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log/logger.h"
#include "gateway/internal/channel/projections/projectors/projector.h"
#include "gateway/internal/channel/repositories/channel_repository.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"

namespace tolm::gateway::channel::projectors {

// The end of a mute that has none: 9999-12-31T23:59:59Z.
base::Time MuteForever();

// Keeps no state between events: its members are shared collaborators and a logger, and each call
// works on rows it loads itself. Handle is the single way in; the private handlers assume the
// event name has already been matched to their payload type.
class RemoteProjector final : public MultiEventProjector {
 public:
  // The load-change-save projections (updates, deletions, chat settings) run inside uow, so the avatar task,
  // history sync or the daemon writing the same row in between cannot be overwritten or lose this change.
  RemoteProjector(std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                  std::shared_ptr<repositories::ChannelRepository> channelRepo,
                  std::shared_ptr<repositories::MessageProjectionRepository> msgRepo,
                  std::shared_ptr<core::unitofwork::UnitOfWork> uow, base::log::Logger logger = base::log::Default());

  std::vector<std::string> EventNames() const override;
  base::Status Handle(const base::Context& ctx, const core::DomainEventI& event) override;

 private:
  // The one handler that inserts without looking first.
  base::Status handleCreated(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleDeleted(const base::Context& ctx, const core::DomainEventI& event);
  // May create the row as well as change it, and so is the only handler that needs
  // resolvePlatform.
  base::Status handleUpdated(const base::Context& ctx, const core::DomainEventI& event);
  // Call it with the context of the running unit of work. An unknown channel is an error, not an
  // empty string.
  base::Result<std::string> resolvePlatform(const base::Context& ctx, const std::string& channelID);
  // The label appears only in the log line for a missing row. The mutation should change the
  // record and nothing else, as saving is done afterwards by applyToRemote.
  template <class P>
  base::Status applySetting(const base::Context& ctx, const core::DomainEventI& event, const char* label,
                            const std::function<void(records::Remote&, const P&)>& mutate);
  // Untyped half of applySetting: it sees IDs and a mutation, so its code is not repeated for each
  // payload type.
  base::Status applyToRemote(const base::Context& ctx, const std::string& channelID, const std::string& remoteID,
                             const char* logLabel, const std::function<void(records::Remote&)>& mutate);
  // The two latest-message handlers write through repo_ directly and open no unit of work here.
  base::Status handleOnMessageReceived(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleOnMessageSent(const base::Context& ctx, const core::DomainEventI& event);
  base::Status handleOnMessageDeleted(const base::Context& ctx, const core::DomainEventI& event);

  // Holds the chat rows that the handlers write.
  std::shared_ptr<repositories::RemoteProjectionRepository> repo_;
  // Read only to find the platform for a stub row.
  std::shared_ptr<repositories::ChannelRepository> channelRepo_;
  // Read only, to find the stored row of a deleted message.
  std::shared_ptr<repositories::MessageProjectionRepository> msgRepo_;
  // Supplies the context that Find and Save must share; passing the outer context inside a unit
  // would take that call out of it.
  std::shared_ptr<core::unitofwork::UnitOfWork> uow_;
  base::log::Logger log_;
};

std::shared_ptr<RemoteProjector> NewRemoteProjector(std::shared_ptr<repositories::RemoteProjectionRepository> repo,
                                                    std::shared_ptr<repositories::ChannelRepository> channelRepo,
                                                    std::shared_ptr<repositories::MessageProjectionRepository> msgRepo,
                                                    std::shared_ptr<core::unitofwork::UnitOfWork> uow,
                                                    base::log::Logger logger = base::log::Default());

}  // namespace tolm::gateway::channel::projectors
