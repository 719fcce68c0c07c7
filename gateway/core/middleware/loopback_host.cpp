/*
 * Checks the Host header before the wrapped handler runs: IsLoopbackHost splits off a port and
 * compares the remaining name, and LoopbackHost answers with an error when that fails. An empty
 * Host matches no name and is refused.
 */
#include <algorithm>
#include <cctype>
#include <string_view>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/errors/mapper.h"
#include "gateway/core/middleware/middleware.h"

namespace tolm::gateway::core {

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  // In "[::1]" a ']' follows the last colon, so nothing is split; in "[::1]:8080" none does, so
  // the port is "8080" and the name "[::1]".
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == host.npos) {
    // Only "[::1]" holds colons of its own, inside its brackets; after the last colon comes the port.
    const std::string_view port = host.substr(colon + 1);
    // Only the form is checked: "localhost:" fails, "localhost:99999" passes.
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    name = host.substr(0, colon);
  }
  if (name == "127.0.0.1" || name == "[::1]") return true;
  constexpr std::string_view kLocalhost = "localhost";
  return std::ranges::equal(name, kLocalhost,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

Handler LoopbackHost(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) {
    if (!IsLoopbackHost(req.headers.Get("Host"))) {
      MapErrorToHTTP(w,
                     NewBaseError(CodeBadRequest, "host not allowed: the gateway answers only to its loopback names"));
      return;
    }
    next(w, req);
  };
}

}  // namespace tolm::gateway::core
