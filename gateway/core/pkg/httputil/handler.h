// What serves one request.
#pragma once

#include <functional>

#include "gateway/core/pkg/httputil/request.h"
#include "gateway/core/pkg/httputil/response_writer.h"

namespace tolm::gateway::core {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Tells, before a request is served, whether its handler may block (a database, a stream, waiting on another task).
// The server runs a request for which it says false on its I/O thread, sparing the hand-off to a worker; it is
// called on that thread and must itself never block.
using BlockingTest = std::function<bool(const Request&)>;

// Tells, from the head of a request that announces a body, that its answer does not depend on that body: a check
// refuses it whatever the body holds, or it is answered without it. The server then serves it without reading the
// body (Request::body_unread), so that such a request holds none of the memory kept for bodies, and closes the
// connection after the answer. Called on the I/O thread; must itself never block.
using HeadTest = std::function<bool(const Request&)>;

}  // namespace tolm::gateway::core
