// With an API key configured, every request that passes must carry it in the "apikey" header.
#pragma once

#include <string>

#include "gateway/core/middleware/middleware.h"
#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::shared::middleware {

using core::APIKeyHeader;

// 401 "apikey header is required" without the header, 401 "invalid API key" when it differs from key (compared in
// constant time); otherwise the next handler. The key is never logged.
core::Middleware APIKey(std::string key);

}  // namespace tolm::gateway::shared::middleware
