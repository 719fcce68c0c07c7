/*
 * Turns controllers into multiplexer routes. For each controller the metadata gives the method,
 * path and middlewares; the handler is wrapped from the inside out, registered, and the metadata
 * kept for the API document. The getters hand out closures that share the multiplexer, so they
 * keep it alive beyond the router.
 */
#include "gateway/core/services/httprouter/router.h"

#include <algorithm>

#include "base/log/logger.h"

namespace tolm::gateway::core {

std::string OperationIDOf(std::string_view type_name) {
  constexpr std::string_view kSuffix = "Controller";
  if (type_name.ends_with(kSuffix)) type_name.remove_suffix(kSuffix.size());
  return std::string(type_name);
}

// Adds no slash before the path, which must bring its own: "things" and "/things/{id}" give
// "/api/things/things/{id}".
std::string FullPath(const ControllerMetadata& meta) {
  return (meta.Context.empty() ? std::string("/api") : "/api/" + meta.Context) + meta.Path;
}

void HttpRouter::RegisterControllers(std::span<const ControllerPtr> controllers) {
  for (const ControllerPtr& controller : controllers) {
    ControllerMetadata meta = controller->Metadata();
    const std::string path = FullPath(meta);
    Handler handler = [controller](ResponseWriter& w, Request& req) { controller->Handle(w, req); };
    // Wrapping in reverse leaves the first middleware outermost: for A, B the result is
    // A(B(handler)). The router's own go around these, and public routes skip them.
    for (auto it = meta.Middlewares.rbegin(); it != meta.Middlewares.rend(); ++it) handler = (*it)(std::move(handler));
    if (!meta.Public) {
      for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) handler = (*it)(std::move(handler));
    }
    // A route reads a body when its request record has fields taken from it.
    const bool reads_body =
        meta.Request && std::ranges::any_of(meta.Request->fields, [](const FieldDoc& f) { return f.from == "body"; });
    mux_->Handle(meta.Method + " " + path, std::move(handler), /*blocks=*/true, /*guarded=*/!meta.Public, reads_body);
    base::log::Default().Info("registered route",
                              {{"method", meta.Method}, {"path", path}, {"description", meta.Description}});
    // Comes last because it empties meta, and because a pattern that Handle refuses by throwing is
    // then not listed.
    routes_.push_back(std::move(meta));
  }
}

Handler HttpRouter::GetHandler() const {
  return [mux = mux_](ResponseWriter& w, Request& req) { mux->ServeHTTP(w, req); };
}

RouteTest HttpRouter::GetRouteTest() const {
  return [mux = mux_](const Request& req) { return mux->Facts(req); };
}

BlockingTest HttpRouter::GetBlockingTest() const {
  return [mux = mux_](const Request& req) { return mux->MayBlock(req); };
}

}  // namespace tolm::gateway::core
