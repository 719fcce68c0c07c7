#include "gateway/tools/openapi/routes.h"

#include "gateway/internal/channel/controllers/all_controllers.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/platform_data.h"
#include "gateway/internal/channel/services/gateway/records.h"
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

std::vector<core::TypeDoc> ExtraSchemas() {
  return {core::DocOf<channel::events::ChannelEvent>(), core::DocOf<channel::gateway::InternalTextContent>(),
          core::DocOf<channel::events::InternalChannelMessageSentPlatformData>(),
          core::DocOf<channel::events::InternalChannelMessageReceivedPlatformData>()};
}

}  // namespace tolm::gateway::tools
