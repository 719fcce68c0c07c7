// The state machine of the watch over the local services after a good boot. It knows nothing of the application:
// its operations return the new shown state when it changed, and the caller publishes it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/lib/console_types.h"
#include "desktop/src/sidecars/probe_outcome.h"

namespace tolm::desktop::sidecars {

inline constexpr uint64_t MISS_THRESHOLD = 3;

class SupervisionMonitor {
 public:
  // One entry per service to be started, in order (the order breaks ties of the shown state).
  explicit SupervisionMonitor(const std::vector<std::pair<SidecarService, std::string>>& services);

  void arm();
  // Supervision ends for good: the shell is stopping its services on purpose, so their ends are no failures. What
  // the monitor is told from then on changes nothing, and a later arm() does nothing.
  void disarm();
  void set_log_path(SidecarService service, std::string path);
  std::optional<std::string> log_path_of(SidecarService service) const;
  // "unknown sidecar" when the service has no entry.
  std::string name_of(SidecarService service) const;
  std::vector<std::pair<SidecarService, std::string>> entries() const;
  SupervisionState current_state() const;
  std::optional<SupervisionState> observe_probe(SidecarService service, ProbeOutcome outcome);
  std::optional<SupervisionState> on_exit(SidecarService service);

 private:
  enum class Status : uint8_t { Healthy = 0, Degraded = 1, Down = 2 };
  struct SupervisedSidecar {
    std::string name;
    std::optional<std::string> log_path;
    uint64_t misses = 0;
    SidecarService service;
    bool exited = false;
    Status status = Status::Healthy;
  };

  SupervisionState ShownLocked() const;
  SupervisedSidecar* FindLocked(SidecarService service);
  const SupervisedSidecar* FindLocked(SidecarService service) const;
  static std::optional<SupervisionState> Changed(const SupervisionState& before, const SupervisionState& after);

  enum class Watch : uint8_t { NotYet, Armed, Ended };

  mutable std::mutex mu_;  // "supervision mutex": guards entries_ and watch_
  std::vector<SupervisedSidecar> entries_;
  Watch watch_ = Watch::NotYet;
};

}  // namespace tolm::desktop::sidecars
