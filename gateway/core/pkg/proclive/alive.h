// Whether a process id names a running process.
#pragma once

#include <cstdint>

namespace tolm::gateway::core::proclive {

// False for an id of 0 or less, for an id that names no process and for a process that has exited but was not yet
// reaped (a zombie). True for a running process, also when this process may not signal or inspect it.
bool IsAlive(int64_t pid);

}  // namespace tolm::gateway::core::proclive
