/*
 * Assembles the gateway's shared module as a list of steps, each of which receives the container
 * and registers either a factory or a callback on it. The factories fetch what they need with Get
 * and return the first error as their own failure, so a missing dependency surfaces as a failed
 * result instead of a null pointer. The store's one database handle serves both the health
 * controller and the session lookup. Configuration decides whether the API-key check joins the
 * request path.
 */
#include "gateway/internal/shared/module/module.h"

#include "gateway/core/module/module.h"
#include "gateway/core/pkg/watchdog/watchdog.h"
#include "gateway/internal/shared/controllers/health/health.h"
#include "gateway/internal/shared/controllers/listen_events/listen_events.h"
#include "gateway/internal/shared/middleware/apikey/apikey.h"
#include "gateway/internal/shared/middleware/session/session.h"

namespace tolm::gateway::shared::module {

core::Middleware newAuthMiddleware(const core::Config& config, const core::sqlite::SqliteStore& store) {
  core::Middleware session = middleware::Session(store.DB());
  if (config.GlobalAPIKey.empty()) return session;
  core::Middleware apikey = middleware::APIKey(config.GlobalAPIKey);
  // Calls nest from the outside in: a request meets session, then apikey, then next, so the key
  // check sees X-Owner-Id as the session lookup left it. Both are captured by value because the
  // returned function outlives this call.
  return [session, apikey](core::Handler next) { return session(apikey(std::move(next))); };
}

std::vector<core::ControllerMetadata> Routes() {
  // Describe is static, so the metadata needs no container, store or mediator. The list is kept by
  // hand beside the controllers provided in Module.
  return {controllers::ListenEventsController::Describe(), controllers::HealthController::Describe()};
}

core::Option Module(std::string_view openapi_json) {
  using core::Container;
  return core::Module(
      "shared",
      {
          // 1. The event-stream controller over both mediators.
          [](Container& c) {
            core::module::ProvideController<controllers::ListenEventsController>(
                c, [](Container& cc) -> base::Result<std::shared_ptr<controllers::ListenEventsController>> {
                  auto internal = cc.Get<core::mediator::InternalMediator>();
                  if (!internal) return base::Fail(internal.error());
                  auto external = cc.Get<core::mediator::ExternalMediator>();
                  if (!external) return base::Fail(external.error());
                  return controllers::NewListenEventsController(*internal, *external);
                });
          },
          // 2. The health controller over the store's handle.
          [](Container& c) {
            core::module::ProvideController<controllers::HealthController>(
                c, [](Container& cc) -> base::Result<std::shared_ptr<controllers::HealthController>> {
                  auto store = cc.Get<core::sqlite::SqliteStore>();
                  if (!store) return base::Fail(store.error());
                  return controllers::NewHealthController((*store)->DB());
                });
          },
          // 3. The owner identity middleware.
          [](Container& c) {
            core::module::ProvideAppMiddleware(c, [](Container& cc) -> base::Result<core::Middleware> {
              auto config = cc.Get<core::Config>();
              if (!config) return base::Fail(config.error());
              auto store = cc.Get<core::sqlite::SqliteStore>();
              if (!store) return base::Fail(store.error());
              return newAuthMiddleware(**config, **store);
            });
          },
          // 4. The documentation routes over the carried document.
          [doc = std::string(openapi_json)](Container& c) {
            // The text was copied out of the caller's string_view, and is copied again here, so
            // the callback depends neither on the caller's buffer nor on the enclosing closure.
            c.Invoke("registerDocsRoutes", [doc](Container& cc) -> base::Status {
              auto router = cc.Get<core::HttpRouter>();
              if (!router) return base::Fail(router.error());
              (*router)->RegisterDocsRoutes(doc);
              return base::Ok();
            });
          },
          // 5. The parent watchdog, armed only under a supervisor (TOLM_PARENT_PID).
          [](Container& c) {
            c.Invoke("StartParentWatchdog", [](Container& cc) -> base::Status {
              core::watchdog::StartParentWatchdog(cc.lifecycle(), cc.shutdowner());
              return base::Ok();
            });
          },
      });
}

}  // namespace tolm::gateway::shared::module
