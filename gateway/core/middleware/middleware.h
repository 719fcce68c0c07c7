// The HTTP frame around the routes: CORS around the whole multiplexer; recovery and request logging as router
// middlewares (recovery outermost).
#pragma once

#include <string>
#include <vector>

#include "gateway/core/pkg/httputil/handler.h"

namespace tolm::gateway::core {

// Grants exactly the listed origins (text equality), sets the fixed CORS headers on every answer and answers every
// OPTIONS request 204 itself, before any routing.
Handler CORS(const std::vector<std::string>& allowed_origins, Handler next);
// The blocking test of CORS around a handler with the test `next`: an OPTIONS request never blocks.
BlockingTest CORSBlockingTest(BlockingTest next);

// Turns an exception thrown by the handler into the 500 answer {"code":"PANIC","message":"internal server error"}
// and the log line "panic recovered".
Handler Recovery(Handler next);

// Logs "request" with method, path, status and duration once the handler returns.
Handler Logging(Handler next);

}  // namespace tolm::gateway::core
