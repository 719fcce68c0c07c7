// The two tasks that watch one started service: the output pump (every line logged, kept in the gate's tail and
// appended to the log file; the end of the process reported to supervision) and the readiness wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "base/context.h"
#include "desktop/src/platform/process.h"
#include "desktop/src/sidecars/boot.h"
#include "desktop/src/sidecars/sidecar_log.h"

namespace tolm::desktop::sidecars {

// One output line: decoded (invalid bytes as U+FFFD), trailing white space removed, logged as "[name] line", kept
// in the gate, appended to the log file.
void log_sidecar_line(std::string_view name, ReadinessGate& gate, const std::optional<SidecarLog>& log,
                      std::string_view raw, spdlog::level::level_enum level);

// Runs until the event stream ends or the run time stops.
void pump_sidecar_output(const base::Context& run, const BootContext& ctx, platform::ProcessEvents events,
                         std::string name, SidecarService service, std::shared_ptr<ReadinessGate> gate,
                         std::shared_ptr<SupervisionMonitor> monitor, std::optional<SidecarLog> log);

// Asks the health endpoint until it answers or the budget is spent, then settles the service in the gate. Each
// attempt is bounded by the time left, so a service that accepts connections but never answers cannot hold it.
void await_sidecar_ready(const base::Context& run, const BootContext& ctx, std::string name, uint16_t port,
                         SidecarService service, std::shared_ptr<ReadinessGate> gate,
                         std::optional<std::string> log_path);

// "Some(1)" / "None".
std::string OptionText(const std::optional<int>& v);

}  // namespace tolm::desktop::sidecars
