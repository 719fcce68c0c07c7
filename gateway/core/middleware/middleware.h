// The HTTP frame around the routes: the Host check, CORS and the body-type check around the whole multiplexer (in
// that order, outermost first); recovery and request logging as router middlewares (recovery outermost).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/pkg/httputil/handler.h"
#include "gateway/core/services/httprouter/mux.h"

namespace tolm::gateway::core {

// Grants exactly the listed origins (text equality), sets the fixed CORS headers on every answer and answers every
// OPTIONS request 204 itself, before any routing.
Handler CORS(const std::vector<std::string>& allowed_origins, Handler next);
// The blocking test of CORS around a handler with the test `next`: an OPTIONS request never blocks.
BlockingTest CORSBlockingTest(BlockingTest next);

// A web page can point a name of its own at 127.0.0.1 and then talk to the gateway as its own origin; its requests
// still carry that name as Host. Answers 400 (JSON error body) unless Host names the loopback interface:
// "127.0.0.1", "[::1]" or "localhost", with or without a port.
Handler LoopbackHost(Handler next);
bool IsLoopbackHost(std::string_view host);

// A web page may send a cross-site POST without asking first only with a form or plain-text body. Answers 415 (JSON
// error body) to a request that has a body (read or left unread) whose Content-Type is not application/json
// (parameters allowed).
Handler JSONBodies(Handler next);
bool IsJSONMediaType(std::string_view content_type);

// The header that carries the API key, and whether a request carries the key (compared in constant time).
inline constexpr char APIKeyHeader[] = "apikey";
bool CarriesAPIKey(const Request& req, std::string_view key);

// The server's head test for the gateway: a request that announces a body is answered from its head when the
// frame or the API key (api_key, when not empty, on a guarded route) refuses it whatever the body holds, when it
// is a preflight, when no route takes it, or when its route reads no body.
HeadTest AnsweredFromHead(std::string api_key, RouteTest route);

// Turns an exception thrown by the handler into the 500 answer {"code":"PANIC","message":"internal server error"}
// and the log line "panic recovered".
Handler Recovery(Handler next);

// Logs "request" with method, path, status and duration once the handler returns.
Handler Logging(Handler next);

}  // namespace tolm::gateway::core
