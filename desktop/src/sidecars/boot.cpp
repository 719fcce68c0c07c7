/*
 * Starts local services and turns what becomes of them into windows, events and log lines. A start
 * goes through a port probe, the spawn, the child registry and the log file, then leaves two
 * background tasks running, one for the output and one for readiness. A failure on the way settles
 * the service in the shared gate, and a settle that yields a verdict passes it to
 * report_boot_failures, which picks the window. After a good verdict supervision runs, and a
 * daemon lost then comes back through that same function.
 */
#include "desktop/src/sidecars/boot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <vector>

#include "desktop/src/crash/crash.h"
#include "desktop/src/lib/shell_log.h"
#include "desktop/src/lib/text.h"
#include "desktop/src/lib/typed_events.h"
#include "desktop/src/platform/process.h"
#include "desktop/src/sidecars/pump.h"
#include "desktop/src/sidecars/reaper.h"
#include "desktop/src/sidecars/sidecar_log.h"
#include "desktop/src/sidecars/supervision_loop.h"

namespace tolm::desktop::sidecars {

namespace {

constexpr std::string_view kLateDeath = "sidecar died while the app was running";

// Looks up a managed state that the good-boot path cannot do without; a missing one is a wiring
// mistake, so it throws instead of returning null.
template <class T>
std::shared_ptr<T> Required(AppHandle& app, std::string_view what) {
  auto state = app.State().Get<T>();
  if (!state) throw std::logic_error(std::string(what) + " is not registered in the application's state");
  return state;
}

// A start failure: the event, the failure in the gate, and the verdict if this settle completed it.
void SettleStartFailure(const BootContext& ctx, const std::shared_ptr<ReadinessGate>& gate, std::string_view name,
                        const std::string& reason) {
  auto verdict = gate->settle(gate->failure_for(name, reason, std::nullopt));
  if (verdict) report_boot_failures(ctx, *verdict);
}

void MissingWindow(std::string_view label) {
  log::Target(log::kSidecars)->error("window '{}' does not exist — check {} (generated)", label, kWindowConfigFile);
}

// Hides one window and shows and focuses the other; window errors are ignored.
void Reveal(AppHandle& app, std::string_view hide, std::string_view show) {
  // Hiding comes first and does not depend on the other window: when the one to show is missing,
  // the error is logged and this one stays hidden.
  if (app.HasWindow(hide)) (void)app.HideWindow(hide);
  if (!app.HasWindow(show)) {
    MissingWindow(show);
    return;
  }
  (void)app.ShowWindow(show);
  (void)app.FocusWindow(show);
}

}  // namespace

base::Status EmitSidecarEvent(AppHandle& app, std::string_view event, std::string_view text) {
  return app.Emit(event, JsonString(text));
}

void spawn_sidecar(const BootContext& ctx, SidecarDescriptor descriptor, const std::shared_ptr<ReadinessGate>& gate,
                   const std::shared_ptr<SupervisionMonitor>& monitor, const std::shared_ptr<ChildRegistry>& registry,
                   const std::filesystem::path& logs_dir) {
  const std::string name = descriptor.name;
  // Every early return below goes through here, so the service is settled in the gate even though
  // no readiness task was started for it. Only the port probe's failure asks for the log line.
  auto fail = [&](const std::string& reason, bool log_line) {
    (void)EmitSidecarEvent(*ctx.app, "sidecar:error", name + ": " + reason);
    if (log_line) log::Target(log::kSidecars)->error("[{}] {}", name, reason);
    SettleStartFailure(ctx, gate, name, reason);
  };

  // The port is tried before the spawn, so a port that cannot be had is reported with its own
  // reason and no process is started for it.
  if (auto free = probe_port(descriptor.port); !free) return fail(free.error().Text(), true);

  const auto dir = ctx.sidecar_dir ? ctx.sidecar_dir : SidecarDir();
  if (!dir) return fail("spawn setup failed: the directory of the shell's executable cannot be determined", false);

  platform::Command command{.program = SidecarExecutable(*dir, name),
                            .env = std::move(descriptor.env),
                            .working_dir = std::move(descriptor.working_dir)};
  auto spawned = platform::Spawn(command);
  if (!spawned) return fail("spawn failed: " + spawned.error().Text(), false);

  // The registry owns the child before either task starts. Only the process handle is moved out;
  // spawned->events is still needed below.
  registry->register_child(std::make_unique<SidecarChild>(std::move(spawned->child)));

  std::optional<SidecarLog> log;
  std::optional<std::string> log_path;  // as text, characters that cannot be shown replaced
  // A log file that cannot be opened does not fail the start: log and log_path stay empty and the
  // service runs on without them.
  if (auto path = open_sidecar_log(logs_dir, name)) {
    log = SidecarLog{*path};
    log_path = LossyUtf8(path->string());
    monitor->set_log_path(descriptor.service, *log_path);
  }

  const SidecarService service = descriptor.service;
  const uint16_t port = descriptor.port;
  // Both tasks may go on after this function returns, so they capture copies, of the context and
  // the shared pointers too; a reference to a local or a parameter would dangle.
  crash::go_shell_task(*ctx.tasks, name + " output",
                       [ctx, events = spawned->events, name, service, gate, monitor, log](const base::Context& run) {
                         pump_sidecar_output(run, ctx, events, name, service, gate, monitor, log);
                       });
  crash::go_shell_task(*ctx.tasks, name + " readiness",
                       [ctx, name, port, service, gate, log_path](const base::Context& run) {
                         await_sidecar_ready(run, ctx, name, port, service, gate, log_path);
                       });
}

void report_spawn_failure(const BootContext& ctx, const std::shared_ptr<ReadinessGate>& gate, std::string_view name,
                          std::string_view reason) {
  log::Target(log::kSidecars)->error("[{}] {}", name, reason);
  (void)EmitSidecarEvent(*ctx.app, "sidecar:error", std::string(name) + ": " + std::string(reason));
  SettleStartFailure(ctx, gate, name, std::string(reason));
}

void report_boot_failures(const BootContext& ctx, const BootVerdict& verdict) {
  AppHandle& app = *ctx.app;
  if (!verdict.empty()) {
    auto logger = log::Target(log::kSidecars);
    std::vector<std::string_view> names;
    for (const auto& f : verdict) names.push_back(f.name);
    logger->error("boot failed for {} sidecar(s): {}", verdict.size(), fmt::join(names, ", "));
    // A refused event is only logged, and the splash is shown all the same.
    if (auto sent = EmitTyped(app, BootFailed{verdict}); !sent) {
      logger->error("failed to push the boot failures to the splash: {}", sent.error().Text());
    }
    Reveal(app, kMainWindow, kBootErrorWindow);
    return;
  }
  Reveal(app, kBootErrorWindow, kMainWindow);
  auto monitor = Required<SupervisionMonitor>(app, "the supervision monitor");
  auto gate = Required<ReadinessGate>(app, "the readiness gate");
  // Armed before the loop is started and before on_good_boot is called, so both find the monitor
  // armed.
  monitor->arm();
  crash::go_shell_task(*ctx.tasks, "supervision", [ctx, monitor, gate](const base::Context& run) {
    supervise_sidecars(run, ctx, monitor, gate);
  });
  if (ctx.on_good_boot) ctx.on_good_boot();
}

void on_supervision_change(const BootContext& ctx, const std::shared_ptr<ReadinessGate>& gate,
                           const std::shared_ptr<SupervisionMonitor>& monitor, const SupervisionState& state) {
  auto logger = log::Target(log::kSidecars);
  logger->warn("supervision state changed: {}", DebugText(state));
  if (auto sent = EmitTyped(*ctx.app, SupervisionChanged{state}); !sent) {
    logger->error("failed to emit supervision change: {}", sent.error().Text());
  }
  // Only the daemon going down passes; a gateway down or a return to health has been published
  // above and ends here.
  if (state.kind != SupervisionState::Kind::Down || state.sidecar != SidecarService::Daemon) return;
  const std::string name = monitor->name_of(SidecarService::Daemon);
  const auto log_path = monitor->log_path_of(SidecarService::Daemon);
  // The recorded failure makes the verdict non-empty, so the console is hidden and the splash
  // shown. Failures add up: a daemon that goes down twice gives a second event with two entries.
  report_boot_failures(ctx, gate->record_late_failure(name, kLateDeath, log_path));
}

}  // namespace tolm::desktop::sidecars
