// HttpRouter: turns controllers into routes under "/api", wrapped in their own and the router's middlewares.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "gateway/core/services/httprouter/controller.h"
#include "gateway/core/services/httprouter/mux.h"

namespace tolm::gateway::core {

// A read-only set of files: each file's path below the set's root ("index.html", "assets/app.js") and its bytes.
using FileSet = std::map<std::string, std::string, std::less<>>;

class HttpRouter {
 public:
  HttpRouter() = default;

  // Appends a router middleware; the first added is the outermost. Only routes registered afterwards get it.
  void Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
  // One route per controller. A pattern equal to or conflicting with a registered one throws std::logic_error.
  void RegisterControllers(std::span<const ControllerPtr> controllers);
  // GET /api/openapi.json (the document's bytes) and GET /api/docs (a viewer page), without the middlewares.
  void RegisterDocsRoutes(std::string openapi_json);
  // GET / for every path no other route takes, without the middlewares: a single-page application. A path naming
  // a file of the set gets that file; any other gets "index.html", except under "/api/", which gets 404.
  void RegisterSPA(FileSet files);
  // The fixed lines "Registered routes:", then the documentation routes and the application's, on standard output.
  // They name neither the controllers' routes nor what is really registered.
  static void PrintRoutes();
  // The multiplexer as a handler (the server wraps it in CORS).
  Handler GetHandler() const;
  // Whether the multiplexer's answer to a request may block (see ServeMux::MayBlock).
  BlockingTest GetBlockingTest() const;
  // What the route of a request is (see ServeMux::Facts).
  RouteTest GetRouteTest() const;
  // Registers the route as it stands on the multiplexer (a controller's wrapped handler, or a documentation route).
  void HandleDirect(std::string_view pattern, Handler handler, bool blocks = true) {
    mux_->Handle(pattern, std::move(handler), blocks);
  }

  // The routes registered through controllers, for the API document.
  const std::vector<ControllerMetadata>& Routes() const { return routes_; }

 private:
  std::shared_ptr<ServeMux> mux_ = std::make_shared<ServeMux>();
  std::vector<Middleware> middlewares_;
  std::vector<ControllerMetadata> routes_;
};

// "/api", "/api/<context>", followed by the path.
std::string FullPath(const ControllerMetadata& meta);

}  // namespace tolm::gateway::core
