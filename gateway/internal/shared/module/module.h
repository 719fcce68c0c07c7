// The shared API module: the health controller, the owner identity middleware, the documentation routes and the
// parent watchdog.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "gateway/core/config/config.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/registry/container.h"
#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::shared::module {

// Session lookup first, then (only with a configured key) the API-key check, then the route.
core::Middleware newAuthMiddleware(const core::Config& config, const core::sqlite::SqliteStore& store);

// The shared API module ("shared"). openapi_json is the document the gateway carries (served unchanged).
core::Option Module(std::string_view openapi_json);

// The routes of this module's controllers, as the API document describes them.
std::vector<core::ControllerMetadata> Routes();

}  // namespace tolm::gateway::shared::module
