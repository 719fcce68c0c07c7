/*
 * Gathers what the API document is generated from: the route metadata of the shared module and the
 * channel module, and the records, enumerations and events listed beside them. Collecting the
 * routes also registers the channel and messaging error codes, so it has to run before the
 * registered codes are read. The other parts are built from types and constants alone and do not
 * depend on that call.
 */
#include "gateway/tools/openapi/routes.h"

#include "gateway/contracts/payloads.h"
#include "gateway/internal/channel/controllers/all_controllers.h"
#include "base/type_name.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/usecases/channel_lifecycle.h"
#include "gateway/internal/channel/usecases/chat_operations.h"
#include "gateway/internal/shared/module/module.h"

namespace tolm::gateway::tools {

// Besides returning the routes, this changes the error code registry. The generator's main relies
// on that: without this call first, its comparison with ErrorCodes() would lack the codes
// registered here.
std::vector<core::ControllerMetadata> AllRoutes() {
  std::vector<core::ControllerMetadata> routes;
  // Shared routes come before the channel's, and the result keeps that order.
  for (auto& r : shared::module::Routes()) routes.push_back(std::move(r));
  for (auto& r : channel::controllers::Routes()) routes.push_back(std::move(r));
  // The document lists every code the routes can answer.
  channel::errors::RegisterChannelErrorCodes();
  channel::errors::RegisterMessagingErrorCodes();
  return routes;
}

namespace {

// A record without fields: the object schema with no properties.
template <class T>
core::TypeDoc EmptyRecord() {
  // The name is taken from the C++ type, so renaming the type renames its schema.
  return core::TypeDoc{.name = std::string(base::TypeName<T>()), .fields = {}};
}

}  // namespace

core::APIDocParts DocumentParts() {
  using namespace contracts;
  namespace uc = channel::usecases;
  return core::APIDocParts{
      .records = {// The outputs of the routes that answer 204: no operation names them.
                  EmptyRecord<uc::SetPresenceOutput>(), EmptyRecord<uc::PinRemoteOutput>(),
                  EmptyRecord<uc::UnpinRemoteOutput>(), EmptyRecord<uc::ArchiveRemoteOutput>(),
                  EmptyRecord<uc::UnarchiveRemoteOutput>(), EmptyRecord<uc::MuteRemoteOutput>(),
                  EmptyRecord<uc::UnmuteRemoteOutput>(), EmptyRecord<uc::MarkRemoteAsUnreadOutput>(),
                  EmptyRecord<uc::MarkRemoteAsSeenOutput>(),
                  // The wire contract's payloads.
                  core::DocOf<ChannelSyncStartedPayload>(), core::DocOf<ChannelSyncProgressPayload>(),
                  core::DocOf<ChannelSyncCompletedPayload>(), core::DocOf<ChannelConnectedPayload>(),
                  core::DocOf<ChannelDisconnectedPayload>(), core::DocOf<ChannelLoggedOutPayload>(),
                  core::DocOf<ChannelMessagesSyncedPayload>(), core::DocOf<ChannelRemotesSyncedPayload>(),
                  core::DocOf<ChannelRemoteDeletedPayload>(), core::DocOf<ChannelPresenceUpdatedPayload>(),
                  core::DocOf<ChannelChatPresenceUpdatedPayload>(), core::DocOf<ChannelMembershipAddedPayload>(),
                  core::DocOf<ChannelMembershipRemovedPayload>(),
                  core::DocOf<ChannelSpecialPlatformEventReceivedPayload>(),
                  core::DocOf<ChannelMessageDeliveredPayload>(), core::DocOf<ChannelMessageSeenPayload>(),
                  core::DocOf<ChannelMessageReceivedPayload>()},
      .enums = [] {
        // The lambda lets the error codes be appended inside the initializer; they end up last,
        // after the eleven contract enumerations.
        std::vector<core::EnumDoc> enums = ContractEnums();
        enums.push_back(ErrorCodes());
        return enums;
      }(),
      .server_events = ServerEvents(),
  };
}

}  // namespace tolm::gateway::tools
