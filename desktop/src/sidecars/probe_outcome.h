// The result of one health probe.
#pragma once

#include <cstdint>
#include <string>

namespace tolm::desktop::sidecars {

struct ProbeOutcome {
  enum class Kind : uint16_t { Healthy = 0, Unhealthy = 1, Unreachable = 2 };
  Kind kind = Kind::Healthy;
  uint16_t status = 0;  // Unhealthy only: the HTTP status the service answered

  static ProbeOutcome Healthy() { return {}; }
  static ProbeOutcome Unhealthy(uint16_t status) { return {Kind::Unhealthy, status}; }
  static ProbeOutcome Unreachable() { return {Kind::Unreachable, 0}; }
  bool operator==(const ProbeOutcome&) const = default;
};

// "Healthy", "Unhealthy(503)", "Unreachable".
inline std::string DebugText(const ProbeOutcome& o) {
  switch (o.kind) {
    case ProbeOutcome::Kind::Healthy: return "Healthy";
    case ProbeOutcome::Kind::Unhealthy: return "Unhealthy(" + std::to_string(o.status) + ")";
    case ProbeOutcome::Kind::Unreachable: return "Unreachable";
  }
  return "Unreachable";
}

}  // namespace tolm::desktop::sidecars
