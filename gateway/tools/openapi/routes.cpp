#include "gateway/tools/openapi/routes.h"

#include "gateway/internal/channel/controllers/all_controllers.h"
#include "gateway/internal/shared/module/module.h"

namespace tolm::gateway::tools {

std::vector<core::ControllerMetadata> AllRoutes() {
  std::vector<core::ControllerMetadata> routes;
  for (auto& r : shared::module::Routes()) routes.push_back(std::move(r));
  for (auto& r : channel::controllers::Routes()) routes.push_back(std::move(r));
  return routes;
}

std::vector<core::TypeDoc> ExtraSchemas() { return {}; }

}  // namespace tolm::gateway::tools
