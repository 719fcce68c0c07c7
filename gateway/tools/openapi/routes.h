// Every route of the gateway as the API document describes it, module by module.
#pragma once

#include <vector>

#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::tools {

std::vector<core::ControllerMetadata> AllRoutes();
// Records of the wire contract shared with the daemon that no route names, listed under "components".
std::vector<core::TypeDoc> ExtraSchemas();

}  // namespace tolm::gateway::tools
