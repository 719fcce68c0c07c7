/*
 * Sets the CORS headers before the wrapped handler runs and supplies the blocking test that goes
 * with it. The two must agree on OPTIONS: CORS never calls next for it, so the test does not ask
 * next either.
 */
#include <memory>
#include <set>

#include "gateway/core/middleware/middleware.h"

namespace tolm::gateway::core {

Handler CORS(const std::vector<std::string>& allowed_origins, Handler next) {
  // Copies of the returned handler share this one immutable set.
  auto allowed = std::make_shared<const std::set<std::string, std::less<>>>(allowed_origins.begin(),
                                                                            allowed_origins.end());
  return [allowed, next = std::move(next)](ResponseWriter& w, Request& req) {
    const std::string origin = req.headers.Get("Origin");
    // An unlisted origin gets no Allow-Origin header, but its request still reaches next. The
    // origin is echoed because browsers refuse "*" together with credentials.
    if (!origin.empty() && allowed->contains(origin)) w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    w.SetHeader("Access-Control-Allow-Credentials", "true");
    w.SetHeader("Access-Control-Max-Age", "86400");
    if (req.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, req);
  };
}

BlockingTest CORSBlockingTest(BlockingTest next) {
  return [next = std::move(next)](const Request& req) { return req.method != "OPTIONS" && next(req); };
}

}  // namespace tolm::gateway::core
