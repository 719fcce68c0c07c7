/*
 * Builds a middleware that answers unauthorized when the API key header is missing or wrong, and
 * otherwise hands the request to the next handler.
 */
#include "gateway/internal/shared/middleware/apikey/apikey.h"

#include "gateway/core/middleware/middleware.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/pkg/httputil/respond.h"

namespace tolm::gateway::shared::middleware {

core::Middleware APIKey(std::string key) {
  return [key = std::move(key)](core::Handler next) -> core::Handler {
    // The key is copied, not moved, because the outer function may wrap several handlers and must
    // keep its own.
    return [key, next = std::move(next)](core::ResponseWriter& w, core::Request& req) {
      const std::string given = req.headers.Get(APIKeyHeader);
      if (given.empty()) {
        return core::RespondError(w, core::NewBaseError(core::CodeUnauthorized, "apikey header is required"));
      }
      if (!core::CarriesAPIKey(req, key)) {
        return core::RespondError(w, core::NewBaseError(core::CodeUnauthorized, "invalid API key"));
      }
      next(w, req);
    };
  };
}

}  // namespace tolm::gateway::shared::middleware
