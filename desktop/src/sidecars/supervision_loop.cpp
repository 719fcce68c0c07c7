/*
 * Probes the services one after another, hands each outcome to the monitor and passes a changed
 * state on to on_supervision_change. The list of services is read once, before the first pass.
 * Whether an outcome counts is the monitor's decision, so disarming it does not end this loop;
 * only the run context does.
 */
#include "desktop/src/sidecars/supervision_loop.h"

#include <chrono>
#include <stdexcept>

#include "desktop/src/lib/shell_log.h"
#include "desktop/src/sidecars/probe.h"

namespace tolm::desktop::sidecars {

void supervise_sidecars(const base::Context& run, const BootContext& ctx, std::shared_ptr<SupervisionMonitor> monitor,
                        std::shared_ptr<ReadinessGate> gate) {
  const auto entries = monitor->entries();
  auto logger = log::Target(log::kSidecars);
  logger->info("supervision armed for {} sidecar(s) — probing every {}s", entries.size(),
               std::chrono::duration_cast<std::chrono::seconds>(ctx.timings.probe_interval).count());
  auto next = std::chrono::steady_clock::now();  // the first firing is immediate
  for (;;) {
    // The stop is looked at only here, so a pass under way still goes through its remaining
    // services.
    if (run.WaitUntil(next)) return;
    auto api = ctx.app->State().Get<Api>();
    if (!api) throw std::logic_error("the Api record is not registered in the application's state");
    for (const auto& [service, name] : entries) {
      const ProbeOutcome outcome = probe_health(*api, service, ctx.timings.probe_timeout);
      if (auto state = monitor->observe_probe(service, outcome)) {
        logger->warn("[{}] supervision transition after probe: {}", name, DebugText(outcome));
        on_supervision_change(ctx, gate, monitor, *state);
      }
    }
    // A firing that fell due during a long pass comes at once; missed firings are not made up.
    next += ctx.timings.probe_interval;
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s interval and a pass of 25 s, next would lie 15 s in the past. Moving it to now
    // gives one immediate pass instead of two, and later firings count from there.
    if (next < now) next = now;
  }
}

}  // namespace tolm::desktop::sidecars
