// The core module: the gateway's infrastructure in the application container (configuration, store, router,
// server address, middleware and controller registration), and StartHTTPServer, the program entry's invocation.
#pragma once

#include <memory>

#include "base/error.h"
#include "gateway/core/config/config.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/registry/container.h"
#include "gateway/core/services/httprouter/router.h"

namespace tolm::gateway::core::module {

// The port the HTTP listener bound (an ephemeral one when the configured port is "0"); 0 until it is bound.
struct ServerAddr {
  int Port = 0;
};

// Names of the container's groups.
inline constexpr char GroupControllers[] = "controllers";
inline constexpr char GroupAppMiddlewares[] = "app_middlewares";

// Adds a member to the "controllers" group: the controller C built by ctor.
template <class C>
void ProvideController(Container& c, std::function<base::Result<std::shared_ptr<C>>(Container&)> ctor) {
  c.Group<Controller>(GroupControllers, [ctor = std::move(ctor)](Container& cc) -> base::Result<ControllerPtr> {
    auto built = ctor(cc);
    if (!built) return base::Fail(built.error());
    return ControllerPtr(std::move(*built));
  });
}

// Adds a member to the "app_middlewares" group.
void ProvideAppMiddleware(Container& c, std::function<base::Result<Middleware>(Container&)> ctor);

// The store over the configured data directory; its hook closes it at stop ("sqlite store closing").
base::Result<std::shared_ptr<sqlite::SqliteStore>> provideSqliteStore(Lifecycle& lifecycle, const Config& config);

// The core module ("shared"): providers first, then the invocations that register middlewares and controllers.
Option Module(Service service);

// Opens the TCP listener at the configured port on the loopback interfaces, records the bound port and adds the
// HTTP server's hook: start serves CORS around the router's multiplexer, stop shuts the server down gracefully
// within the stop deadline (open event streams are told to end). A listener error fails the build unchanged.
base::Status StartHTTPServer(Lifecycle& lifecycle, HttpRouter& router, const Config& config, ServerAddr& addr);

}  // namespace tolm::gateway::core::module
