// The chat settings that a connected channel changes on the platform: archive, pin, mute, mark seen or unread and
// their reverses. Each asks the platform first and, once it accepted, stores one event for the read model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/services/unitofwork/unit_of_work.h"
#include "gateway/internal/channel/repositories/domain_events.h"
#include "gateway/internal/channel/usecases/channel_checks.h"

namespace tolm::gateway::channel::usecases {

struct RemoteOperationInput {
  std::string ChannelID{};
  std::string RemoteID{};
  std::string OwnerID{};
};
struct ArchiveRemoteInput : RemoteOperationInput {};
struct UnarchiveRemoteInput : RemoteOperationInput {};
struct PinRemoteInput : RemoteOperationInput {};
struct UnpinRemoteInput : RemoteOperationInput {};
struct UnmuteRemoteInput : RemoteOperationInput {};
struct MarkRemoteAsSeenInput : RemoteOperationInput {};
struct MarkRemoteAsUnreadInput : RemoteOperationInput {};
struct MuteRemoteInput : RemoteOperationInput {
  int64_t MuteExpiration = 0;  // Unix milliseconds; 0 or less mutes without end
};

struct ArchiveRemoteOutput {};
struct UnarchiveRemoteOutput {};
struct PinRemoteOutput {};
struct UnpinRemoteOutput {};
struct MuteRemoteOutput {};
struct UnmuteRemoteOutput {};
struct MarkRemoteAsSeenOutput {};
struct MarkRemoteAsUnreadOutput {};

class RemoteOperationBase {
 public:
  RemoteOperationBase(std::shared_ptr<ChannelRepository> channelRepo, std::shared_ptr<ChannelPool> pool,
                      std::shared_ptr<repositories::DomainEventRepository> domainEventRepo,
                      std::shared_ptr<core::unitofwork::UnitOfWork> uow)
      : channelRepo_(std::move(channelRepo)), pool_(std::move(pool)), domainEventRepo_(std::move(domainEventRepo)),
        uow_(std::move(uow)) {}

 protected:
  // Resolves the channel, refuses another owner's as not found, runs the platform call, then stores the event
  // that makeEvent builds from the channel's id and its stored owner.
  base::Status run(const base::Context& ctx, const RemoteOperationInput& in,
                   const std::function<base::Status(gateway::Channel&)>& platformCall,
                   const std::function<core::repositories::DomainEventPtr(const base::Uuid&, const std::string&)>&
                       makeEvent,
                   const char* saveFailureLog = nullptr) const;

  std::shared_ptr<ChannelRepository> channelRepo_;
  std::shared_ptr<ChannelPool> pool_;
  std::shared_ptr<repositories::DomainEventRepository> domainEventRepo_;
  std::shared_ptr<core::unitofwork::UnitOfWork> uow_;
};

#define TOLM_REMOTE_OPERATION(Type, Op, In, Out)                             \
  class Type : public RemoteOperationBase {                                  \
   public:                                                                   \
    using RemoteOperationBase::RemoteOperationBase;                          \
    std::string Name() const { return Op; }                                  \
    base::Result<Out> Execute(const base::Context& ctx, const In& in) const; \
  }

TOLM_REMOTE_OPERATION(ArchiveRemoteHandler, "archive_remote", ArchiveRemoteInput, ArchiveRemoteOutput);
TOLM_REMOTE_OPERATION(UnarchiveRemoteHandler, "unarchive_remote", UnarchiveRemoteInput, UnarchiveRemoteOutput);
TOLM_REMOTE_OPERATION(PinRemoteHandler, "pin_remote", PinRemoteInput, PinRemoteOutput);
TOLM_REMOTE_OPERATION(UnpinRemoteHandler, "unpin_remote", UnpinRemoteInput, UnpinRemoteOutput);
TOLM_REMOTE_OPERATION(MuteRemoteHandler, "mute_remote", MuteRemoteInput, MuteRemoteOutput);
TOLM_REMOTE_OPERATION(UnmuteRemoteHandler, "unmute_remote", UnmuteRemoteInput, UnmuteRemoteOutput);
TOLM_REMOTE_OPERATION(MarkRemoteAsSeenHandler, "mark_remote_as_seen", MarkRemoteAsSeenInput, MarkRemoteAsSeenOutput);
TOLM_REMOTE_OPERATION(MarkRemoteAsUnreadHandler, "mark_remote_as_unread", MarkRemoteAsUnreadInput,
                      MarkRemoteAsUnreadOutput);

#undef TOLM_REMOTE_OPERATION

}  // namespace tolm::gateway::channel::usecases
