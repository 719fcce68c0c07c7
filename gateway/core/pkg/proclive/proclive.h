// Whether a process id names a running process.
#pragma once

#include <cstdint>

namespace tolm::gateway::core::proclive {

// True for a running process and for one that exists but may not be signalled; false for an id of 0 or less, for
// an id that names no process, and for a process that has ended but was not yet reaped (a zombie).
bool IsAlive(int64_t pid);

}  // namespace tolm::gateway::core::proclive
