// The parent watchdog: once a second, checks that the supervisor named by TOLM_PARENT_PID still exists and is still
// our parent; when it is gone, asks the container for an orderly stop so that no port or lock stays held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "gateway/core/registry/container.h"

namespace tolm::gateway::core::watchdog {

// The pure decision: not orphaned without a valid supervisor id; orphaned when our parent is another process, or
// when it is the supervisor and the supervisor is not alive.
bool IsOrphaned(std::string_view raw_supervisor, int64_t current_parent, bool supervisor_alive);

// The supervisor id when the text is a decimal integer above 0 (optional sign, digits only), else 0.
int64_t ParseSupervisor(std::string_view raw);

// The watch task: a check every interval (the first one interval after the start) until ctx ends or the orphan
// action ran once.
void watchParent(const base::Context& ctx, const std::string& raw_supervisor, std::chrono::milliseconds interval,
                 const std::function<int64_t()>& parent_id, const std::function<bool(int64_t)>& alive,
                 const std::function<void()>& on_orphaned);

bool processAlive(int64_t pid);

// Reads TOLM_PARENT_PID; when it holds a valid id, appends the watchdog's hook (start: the watch task; stop: cancel).
void StartParentWatchdog(Lifecycle& lifecycle, Shutdowner& shutdowner,
                         std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace tolm::gateway::core::watchdog
