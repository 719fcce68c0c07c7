/*
 * Follows one service through two loops that both work on a readiness gate. The pump turns process
 * events into log lines, retained output and file lines, and hands the exit to the supervision
 * monitor. The wait repeats health requests until one succeeds or the budget is spent, then
 * settles the gate; on failure it asks the gate for the failure record, which carries the output
 * the pump recorded.
 */
#include "desktop/src/sidecars/pump.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/src/lib/shell_log.h"
#include "desktop/src/lib/text.h"

namespace tolm::desktop::sidecars {

std::string OptionText(const std::optional<int>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

void log_sidecar_line(std::string_view name, ReadinessGate& gate, const std::optional<SidecarLog>& log,
                      std::string_view raw, spdlog::level::level_enum level) {
  // `line` is a view into `decoded`, so `decoded` must live until the last use below.
  const std::string decoded = LossyUtf8(raw);
  const std::string_view line = TrimEndWhiteSpace(decoded);
  auto logger = log::Target(log::kSidecars);
  // The level filters the shell log only; the gate and the file receive the line whatever the
  // level is.
  if (logger->should_log(level)) logger->log(level, "[{}] {}", name, line);
  gate.record_output(name, line);
  if (log) append_sidecar_log_line(log->path, line);
}

void pump_sidecar_output(const base::Context& run, const BootContext& ctx, platform::ProcessEvents events,
                         std::string name, SidecarService service, std::shared_ptr<ReadinessGate> gate,
                         std::shared_ptr<SupervisionMonitor> monitor, std::optional<SidecarLog> log) {
  using Kind = platform::ProcessEvent::Kind;
  for (;;) {
    auto next = events.Recv(run);
    if (!next || !*next) return;  // the run time stopped, or the stream ended
    platform::ProcessEvent& e = **next;
    switch (e.kind) {
      case Kind::Stdout: log_sidecar_line(name, *gate, log, e.data, spdlog::level::info); break;
      case Kind::Stderr: log_sidecar_line(name, *gate, log, e.data, spdlog::level::warn); break;
      case Kind::Error: break;
      case Kind::Terminated: {
        const std::string text =
            fmt::format("process exited (code {}, signal {})", OptionText(e.code), OptionText(e.signal));
        log::Target(log::kSidecars)->error("[{}] {}", name, text);
        if (log) append_sidecar_log_line(log->path, text);
        if (auto state = monitor->on_exit(service)) on_supervision_change(ctx, gate, monitor, *state);
        // Leaves the switch, not the loop: output that arrives after the exit event is still
        // recorded until the stream ends.
        break;
      }
    }
  }
}

void await_sidecar_ready(const base::Context& run, const BootContext& ctx, std::string name, uint16_t port,
                         SidecarService service, std::shared_ptr<ReadinessGate> gate,
                         std::optional<std::string> log_path) {
  auto api = ctx.app->State().Get<Api>();
  if (!api) throw std::logic_error("the Api record is not registered in the application's state");
  const auto budget = ctx.timings.ready_budget;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto attempt = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions and the deadline may pass during a pause, so `left` can be zero or
    // negative. With 0.4 ms left it is 0, and the request gets 1 ms.
    const auto bound = std::max(left, std::chrono::milliseconds(1));
    if (service == SidecarService::Daemon) return api->daemon().health(bound).has_value();
    return api->gateway().health(bound).has_value();
  };
  for (;;) {
    // A stopped run leaves without an event and without settling the gate.
    if (run.Done()) return;
    if (attempt()) {
      (void)EmitSidecarEvent(*ctx.app, "sidecar:ready", name);
      log::Target(log::kSidecars)->info("[{}] ready on :{}", name, port);
      if (auto verdict = gate->settle(std::nullopt)) report_boot_failures(ctx, *verdict);
      return;
    }
    // Tested after the attempt, so even a zero budget gets one request. The pause is not cut to
    // the time left, so a last 1 ms attempt can follow the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (run.WaitFor(ctx.timings.ready_pause)) return;
  }
  // Whole seconds only: a budget of 2500 ms reads "2s".
  const std::string reason = fmt::format("no healthy response from :{} within {}s", port,
                                         std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  (void)EmitSidecarEvent(*ctx.app, "sidecar:error", name + ": " + reason);
  log::Target(log::kSidecars)->warn("[{}] never became healthy — routing boot to the error splash", name);
  if (auto verdict = gate->settle(gate->failure_for(name, reason, log_path))) report_boot_failures(ctx, *verdict);
}

}  // namespace tolm::desktop::sidecars
