/*
 * Starts a JSON answer whose body is left to the caller, or writes a whole plain-text error.
 */
#include "gateway/core/pkg/httputil/respond.h"

namespace tolm::gateway::core {

void RespondJSON(ResponseWriter& w, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type from the text.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace tolm::gateway::core
