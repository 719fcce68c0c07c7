// The sweep of service processes left over by an earlier run: a process is touched only when its executable path
// is, byte for byte, one from which this shell starts its services, or from which another version of the same
// installed layout (the one an update replaced) started them, and when it was started for this shell's data
// directory. One installation may serve several data directories, each with a shell of its own: the services of the
// others are theirs. A service whose shell is gone and whose start path reaches no folder any more (the folder was
// renamed, the link to it removed) is nobody's, and is swept by any start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/sidecars/lifecycle.h"

namespace tolm::desktop::sidecars {

// The names of the services this shell starts: those to be spawned, then those dropped for a port conflict.
struct FleetNames {
  std::vector<std::string> names;
  std::string data_dir;  // the data directory the services are started for, as in their environment
};

struct ReapedProcess {
  std::string path;
  uint32_t pid = 0;
  bool killed = false;  // false: it ended by itself within the grace
};

// Where the service executables lie: the directory of the shell's own executable, or its parent when that
// directory is named "deps".
std::optional<std::filesystem::path> SidecarDir();
// The same rule for a given executable path.
std::optional<std::filesystem::path> SidecarDirFor(const std::filesystem::path& exe);

// The executable of a service in that directory (the name itself; no suffix on this platform).
std::filesystem::path SidecarExecutable(const std::filesystem::path& dir, const std::string& name);

struct SweepOptions {
  std::optional<std::filesystem::path> dir;  // absent: SidecarDir(); with it, the layout's other version folders
  StopTimings timings;
};

// Ends the leftover services of `names` that were started for `data_dir`: those whose start environment names that
// directory, in any spelling that reaches it, and those whose shell is gone and whose directory no longer exists. A
// process whose environment names no data directory, or cannot be read, is not known to be ours and is left alone.
std::vector<ReapedProcess> sweep_leftover_sidecars(const std::vector<std::string>& names, const std::string& data_dir,
                                                   const SweepOptions& options = {});

}  // namespace tolm::desktop::sidecars
