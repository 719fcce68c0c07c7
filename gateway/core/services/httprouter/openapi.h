// The API document (OpenAPI 3.0.3) written from the routes' metadata and the record field tables.
#pragma once

#include <string>
#include <vector>

#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::core {

// Top-level keys "openapi", "info", "paths", "components" in that order, every other object's keys sorted,
// two-space indentation, a line feed at the end. `extra` are further record types to list under "components"
// (the wire contract's), which no operation refers to.
std::string BuildOpenAPI(const std::vector<ControllerMetadata>& routes, const std::vector<TypeDoc>& extra = {});

}  // namespace tolm::gateway::core
