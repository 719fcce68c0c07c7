#include "gateway/tools/openapi/routes.h"

#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/controllers/all_controllers.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/shared/module/module.h"

namespace tolm::gateway::tools {

std::vector<core::ControllerMetadata> AllRoutes() {
  std::vector<core::ControllerMetadata> routes;
  for (auto& r : shared::module::Routes()) routes.push_back(std::move(r));
  for (auto& r : channel::controllers::Routes()) routes.push_back(std::move(r));
  // The document lists every code the routes can answer.
  channel::errors::RegisterChannelErrorCodes();
  channel::errors::RegisterMessagingErrorCodes();
  return routes;
}

core::APIDocParts DocumentParts() {
  using namespace contracts;
  return core::APIDocParts{
      .records = {core::DocOf<ChannelSyncStartedPayload>(), core::DocOf<ChannelSyncProgressPayload>(),
                  core::DocOf<ChannelSyncCompletedPayload>(), core::DocOf<ChannelConnectedPayload>(),
                  core::DocOf<ChannelDisconnectedPayload>(), core::DocOf<ChannelLoggedOutPayload>(),
                  core::DocOf<ChannelMessagesSyncedPayload>(), core::DocOf<ChannelRemotesSyncedPayload>(),
                  core::DocOf<ChannelRemoteDeletedPayload>(), core::DocOf<ChannelPresenceUpdatedPayload>(),
                  core::DocOf<ChannelChatPresenceUpdatedPayload>(), core::DocOf<ChannelMembershipAddedPayload>(),
                  core::DocOf<ChannelMembershipRemovedPayload>(),
                  core::DocOf<ChannelSpecialPlatformEventReceivedPayload>(),
                  core::DocOf<ChannelMessageDeliveredPayload>(), core::DocOf<ChannelMessageSeenPayload>(),
                  core::DocOf<ChannelMessageReceivedPayload>()},
      .enums = ContractEnums(),
      .server_events = ServerEvents(),
  };
}

}  // namespace tolm::gateway::tools
