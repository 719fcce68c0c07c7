#include <memory>

#include "base/log/logger.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/module/module.h"
#include "gateway/core/pkg/httpserver/server.h"

namespace tolm::gateway::core::module {

base::Status StartHTTPServer(Lifecycle& lifecycle, HttpRouter& router, const Config& config, ServerAddr& addr) {
  auto listened = httpserver::Server::Listen(config.Port);
  if (!listened) return base::Fail(listened.error());
  // From here on the port is held; connections wait in the listen queue until the start phase ends.
  std::shared_ptr<httpserver::Server> server = std::move(*listened);
  addr.Port = server->Port();
  Handler handler = LoopbackHost(CORS(config.AllowedOrigins, JSONBodies(router.GetHandler())));
  BlockingTest may_block = CORSBlockingTest(router.GetBlockingTest());
  // A request refused from its head never has its body read, so it holds none of the memory kept for bodies.
  HeadTest from_head = AnsweredFromHead(config.GlobalAPIKey, router.GetRouteTest());
  lifecycle.Append(Hook{
      .name = "http server",
      .OnStart = [server, handler, may_block, from_head](const base::Context&) -> base::Status {
        server->Serve(handler, may_block, from_head);
        base::log::Default().Info("http server started", {{"addr", server->Addr()}, {"port", server->Port()}});
        return base::Ok();
      },
      .OnStop = [server](const base::Context& ctx) -> base::Status {
        base::log::Default().Info("http server shutting down");
        return server->Shutdown(ctx);
      },
  });
  return base::Ok();
}

}  // namespace tolm::gateway::core::module
