// Starting each local service and acting on the boot's outcome: the console window after a good boot, the
// boot-error splash with the failures otherwise, and the supervision change reports after that.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task_group.h"
#include "desktop/src/lib/app_handle.h"
#include "desktop/src/lib/console_types.h"
#include "desktop/src/sidecars/gate.h"
#include "desktop/src/sidecars/lifecycle.h"
#include "desktop/src/sidecars/ports.h"
#include "desktop/src/sidecars/probe.h"
#include "desktop/src/sidecars/supervision.h"

namespace tolm::desktop::sidecars {

inline constexpr std::chrono::milliseconds kReadyBudget{60000};
inline constexpr std::chrono::milliseconds kReadyPause{500};
inline constexpr std::chrono::milliseconds PROBE_INTERVAL{5000};

// Every waiting period of the boot and of supervision; the defaults are the shell's constants.
struct SidecarTimings {
  std::chrono::milliseconds ready_budget = kReadyBudget;
  std::chrono::milliseconds ready_pause = kReadyPause;
  std::chrono::milliseconds probe_interval = PROBE_INTERVAL;
  std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
  StopTimings stop;  // the shutdown's and the leftover sweep's grace and poll
};

// What the boot's operations and tasks share: the application (its windows, events and managed states: the `Api`,
// the `ReadinessGate` and the `SupervisionMonitor` are looked up there), the asynchronous run time on which the
// output pumps, readiness waits and the supervision loop run, the timings, and where the service programs lie.
struct BootContext {
  std::shared_ptr<AppHandle> app;
  base::TaskGroup* tasks = nullptr;  // not owned: it outlives every task it runs
  SidecarTimings timings;
  std::optional<std::filesystem::path> sidecar_dir;  // absent: next to the shell's own executable
  std::function<void()> on_good_boot;                // after a good verdict, once supervision is armed
};

// Starts one service; every failure becomes that service's boot failure.
void spawn_sidecar(const BootContext& ctx, SidecarDescriptor descriptor, const std::shared_ptr<ReadinessGate>& gate,
                   const std::shared_ptr<SupervisionMonitor>& monitor, const std::shared_ptr<ChildRegistry>& registry,
                   const std::filesystem::path& logs_dir);

// Records a service that is not even started (all its candidate ports taken).
void report_spawn_failure(const BootContext& ctx, const std::shared_ptr<ReadinessGate>& gate, std::string_view name,
                          std::string_view reason);

// Acts on the verdict: no failures shows the console and arms supervision; failures go to the splash.
void report_boot_failures(const BootContext& ctx, const BootVerdict& verdict);

// Publishes a change of the supervision state; the daemon going down becomes a late boot failure.
void on_supervision_change(const BootContext& ctx, const std::shared_ptr<ReadinessGate>& gate,
                           const std::shared_ptr<SupervisionMonitor>& monitor, const SupervisionState& state);

// The untyped window events of one service's start, with a JSON string payload.
base::Status EmitSidecarEvent(AppHandle& app, std::string_view event, std::string_view text);

}  // namespace tolm::desktop::sidecars
