// tolm-gateway: checks its configuration, assembles the application container from the base modules (plus the run
// mode's overlay) and the HTTP server's invocation, runs it until SIGINT, SIGTERM or a shutdown request, and exits
// 0 after an orderly stop, 1 otherwise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log/console_format.h"
#include "base/log/logger.h"
#include "gateway/cmd/api/modules.h"
#include "gateway/core/config/config.h"
#include "gateway/core/module/module.h"
#include "gateway/core/registry/container.h"
#include "gateway/core/registry/registry.h"
#include "gateway/internal/channel/config/config_service.h"

namespace {

using namespace tolm::gateway;

// Ends the process at once: after a failure nothing opened during the build is closed by us (the data directory's
// lock file stays for the next start to reclaim), and after an orderly stop every stop action has already run.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main() {
  // The shell reads our output through pipes. Once it is gone, a write there (the watchdog's own line saying so) must
  // fail as an error and not end the process: the orderly stop that follows releases the port and the data lock.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that only the container's own waiter receives the stop signals.
  core::Container::BlockStopSignals();

  // The console logger: standard error, level debug, the gateway's line format.
  base::log::SetDefault(base::log::Logger(std::make_shared<base::log::ConsoleSink>(2), base::log::Level::kDebug));

  auto config = core::Load(channel::ConfigService);
  if (!config) {
    base::log::Default().Error("config load failed", {{"error", config.error()}});
    Exit(1);
  }

  core::Container container(core::ContainerTimeouts{.start = std::chrono::seconds(15), .stop = std::chrono::seconds(30)});
  container.Apply(core::App(config->Env, cmd::BaseModules(), cmd::RunModeOverlays()));
  container.Invoke("StartHTTPServer", [](core::Container& c) -> base::Status {
    auto router = c.Get<core::HttpRouter>();
    if (!router) return base::Fail(router.error());
    auto cfg = c.Get<core::Config>();
    if (!cfg) return base::Fail(cfg.error());
    auto addr = c.Get<core::module::ServerAddr>();
    if (!addr) return base::Fail(addr.error());
    return core::module::StartHTTPServer(c.lifecycle(), **router, **cfg, **addr);
  });
  Exit(container.Run());
}
