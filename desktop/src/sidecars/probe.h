// One health probe of one local service, reduced to healthy, unhealthy with the status, or unreachable.
#pragma once

#include <chrono>

#include "desktop/src/api/api.h"
#include "desktop/src/lib/console_types.h"
#include "desktop/src/sidecars/probe_outcome.h"

namespace tolm::desktop::sidecars {

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{4000};

// Sends exactly one health request through the service's surface. A probe still without a result when `bound`
// passes is abandoned and counts as unreachable; a probe that finished is never reported as elapsed.
ProbeOutcome probe_health(const Api& api, SidecarService service,
                          std::chrono::milliseconds bound = PROBE_TIMEOUT);

}  // namespace tolm::desktop::sidecars
