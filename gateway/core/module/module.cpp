#include "gateway/core/module/module.h"

#include "base/log/logger.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/module/pipeline.h"

namespace tolm::gateway::core::module {

void ProvideAppMiddleware(Container& c, std::function<base::Result<Middleware>(Container&)> ctor) {
  c.Group<Middleware>(GroupAppMiddlewares,
                      [ctor = std::move(ctor)](Container& cc) -> base::Result<std::shared_ptr<Middleware>> {
                        auto built = ctor(cc);
                        if (!built) return base::Fail(built.error());
                        return std::make_shared<Middleware>(std::move(*built));
                      });
}

base::Result<std::shared_ptr<sqlite::SqliteStore>> provideSqliteStore(Lifecycle& lifecycle, const Config& config) {
  auto store = sqlite::NewSqliteStore(config.DataDir);
  if (!store) return base::Fail(store.error());
  lifecycle.Append(Hook{
      .name = "sqlite store",
      .OnStart = {},
      .OnStop = [s = *store](const base::Context&) -> base::Status {
        base::log::Default().Info("sqlite store closing");
        return s->Close();
      },
  });
  return *store;
}

namespace {

base::Status registerMiddlewares(Container& c) {
  auto router = c.Get<HttpRouter>();
  if (!router) return base::Fail(router.error());
  auto members = c.GetGroup<Middleware>(GroupAppMiddlewares);
  if (!members) return base::Fail(members.error());
  (*router)->Use(Recovery);
  (*router)->Use(Logging);
  for (const auto& m : *members) (*router)->Use(*m);
  return base::Ok();
}

base::Status registerControllers(Container& c) {
  auto router = c.Get<HttpRouter>();
  if (!router) return base::Fail(router.error());
  auto controllers = c.GetGroup<Controller>(GroupControllers);
  if (!controllers) return base::Fail(controllers.error());
  (*router)->RegisterControllers(*controllers);
  return base::Ok();
}

}  // namespace

Option Module(Service service) {
  std::vector<Option> entries{
    // 1. The configuration record every component shares.
    [service](Container& c) {
      c.Provide<Config>([service](Container&) -> base::Result<std::shared_ptr<Config>> {
        auto cfg = Load(service);
        if (!cfg) return base::Fail(cfg.error());
        return std::make_shared<Config>(std::move(*cfg));
      });
    },
    // 2. The store: data directory, lock, database, migrations; its hook is the process's first.
    [](Container& c) {
      c.Provide<sqlite::SqliteStore>([](Container& cc) -> base::Result<std::shared_ptr<sqlite::SqliteStore>> {
        auto cfg = cc.Get<Config>();
        if (!cfg) return base::Fail(cfg.error());
        return provideSqliteStore(cc.lifecycle(), **cfg);
      });
    },
  };
  // 3-9. The event pipeline: unit of work, external mediator, the domain lane's wake-up, outbox dispatcher,
  // internal mediator, domain-event repository (concrete and as the interface).
  for (Option& o : pipelineProviders()) entries.push_back(std::move(o));
  std::vector<Option> rest{
    // 10. The router over a new, empty multiplexer.
    [](Container& c) {
      c.Provide<HttpRouter>([](Container& cc) -> base::Result<std::shared_ptr<HttpRouter>> {
        if (auto cfg = cc.Get<Config>(); !cfg) return base::Fail(cfg.error());
        return std::make_shared<HttpRouter>();
      });
    },
    // 11. The server address, filled once the listener is bound.
    [](Container& c) {
      c.Provide<ServerAddr>(
          [](Container&) -> base::Result<std::shared_ptr<ServerAddr>> { return std::make_shared<ServerAddr>(); });
    },
    // 12. Recovery, request logging, then the application middlewares (the owner identity).
    [](Container& c) { c.Invoke("registerMiddlewares", registerMiddlewares); },
    // 13. Every controller becomes a route.
    [](Container& c) { c.Invoke("registerControllers", registerControllers); },
    // 14. The mediators' hook.
    [](Container& c) { c.Invoke("startMediators", invokeStartMediators); },
    // 15. The outbox dispatcher's hook (building the dispatcher first).
    [](Container& c) { c.Invoke("startSqliteOutboxDispatcher", invokeStartSqliteOutboxDispatcher); },
  };
  for (Option& o : rest) entries.push_back(std::move(o));
  return core::Module("shared", std::move(entries));
}

}  // namespace tolm::gateway::core::module
