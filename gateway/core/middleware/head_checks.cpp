/*
 * Decides from the head alone whether a request's body can still matter; true means the answer
 * need not wait for it.
 */
#include "base/constant_time.h"
#include "gateway/core/middleware/middleware.h"

namespace tolm::gateway::core {

bool CarriesAPIKey(const Request& req, std::string_view key) {
  const std::string given = req.headers.Get(APIKeyHeader);
  return !given.empty() && base::ConstantTimeEqual(given, key);
}

HeadTest AnsweredFromHead(std::string api_key, RouteTest route) {
  return [key = std::move(api_key), route = std::move(route)](const Request& req) {
    // This line and the next mirror LoopbackHost, CORS and JSONBodies, which answer such requests
    // without calling the router, so change them together.
    if (req.method == "OPTIONS" || !IsLoopbackHost(req.headers.Get("Host"))) return true;
    if (!IsJSONMediaType(req.headers.Get("Content-Type"))) return true;
    const std::optional<RouteFacts> facts = route(req);
    if (!facts || !facts->reads_body) return true;
    // With an empty key this yields false and the body is read.
    return facts->guarded && !key.empty() && !CarriesAPIKey(req, key);
  };
}

}  // namespace tolm::gateway::core
