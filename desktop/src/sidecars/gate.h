// The boot's single record: each service's recent output, every failure, and the verdict once every expected
// service has settled.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/console_types.h"

namespace tolm::desktop::sidecars {

inline constexpr size_t OUTPUT_TAIL_CAPACITY = 50;
inline constexpr size_t SPLASH_TAIL_LINES = 30;

// The boot verdict: every failure recorded so far; empty when every service came up.
using BootVerdict = std::vector<SidecarFailure>;

class ReadinessGate {
 public:
  explicit ReadinessGate(uint64_t expected) : expected_(expected) {}

  void record_output(std::string_view name, std::string_view line);
  // A failure with the last lines of the service's tail and its remedy; records nothing.
  SidecarFailure failure_for(std::string_view name, std::string_view reason,
                             const std::optional<std::string>& log_path) const;
  // Counts one outcome (no failure = the service came up). The verdict once every expected outcome is in.
  std::optional<BootVerdict> settle(std::optional<SidecarFailure> failure);
  // A failure after the boot; counts no outcome. Returns every failure, the new one last.
  std::vector<SidecarFailure> record_late_failure(std::string_view name, std::string_view reason,
                                                  const std::optional<std::string>& log_path);
  std::vector<SidecarFailure> failures() const;

 private:
  struct OutputTail {
    std::string name;
    std::deque<std::string> lines;
  };

  mutable std::mutex mu_;  // "gate mutex": guards failures_, tails_ and settled_
  std::vector<SidecarFailure> failures_;
  std::vector<OutputTail> tails_;
  uint64_t settled_ = 0;
  const uint64_t expected_;
};

}  // namespace tolm::desktop::sidecars
