#include <algorithm>
#include <cctype>
#include <string_view>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/pkg/httputil/respond.h"

namespace tolm::gateway::core {

namespace {
// Written with its own status; no route answers with it, so it has no entry in the status table.
constexpr char kCodeUnsupportedMediaType[] = "UNSUPPORTED_MEDIA_TYPE";
}  // namespace

bool IsJSONMediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));  // parameters (charset) do not matter
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view kJSON = "application/json";
  return std::ranges::equal(type, kJSON,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

Handler JSONBodies(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) {
    if ((!req.body.empty() || req.body_unread) && !IsJSONMediaType(req.headers.Get("Content-Type"))) {
      RespondJSON(w, 415,
                  ErrorResponse{.Code = kCodeUnsupportedMediaType, .Message = "request body must be application/json"});
      return;
    }
    next(w, req);
  };
}

}  // namespace tolm::gateway::core
