// What serves one request.
#pragma once

#include <functional>

#include "gateway/core/pkg/httputil/request.h"
#include "gateway/core/pkg/httputil/response_writer.h"

namespace tolm::gateway::core {

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace tolm::gateway::core
