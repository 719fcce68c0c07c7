// The number of threads of this process, as the kernel reports it, for tests that bound how many threads a piece of
// code starts.
#pragma once

#include <fstream>
#include <string>

namespace testkit {

// The "Threads:" line of /proc/self/status; -1 when it cannot be read.
inline int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace testkit
