// The records and enumerations that cross between the shell and the console, with their JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace tolm::desktop {

// The two local ports chosen for this run; fixed for the whole run.
struct HostPorts {
  uint16_t apiPort = 0;      // the daemon's port
  uint16_t channelPort = 0;  // the gateway's port
};

// Which local service a sidecar is.
enum class SidecarService : uint8_t { Daemon = 0, Gateway = 1 };

// What the console is shown about the health of the local services. `sidecar` means something only when the kind
// is degraded or down.
struct SupervisionState {
  enum class Kind : uint8_t { Healthy = 0, Degraded = 1, Down = 2 };
  Kind kind = Kind::Healthy;
  SidecarService sidecar = SidecarService::Daemon;

  static SupervisionState Healthy() { return {}; }
  static SupervisionState Degraded(SidecarService s) { return {Kind::Degraded, s}; }
  static SupervisionState Down(SidecarService s) { return {Kind::Down, s}; }
};
// Healthy states are equal whatever their unused `sidecar`.
bool operator==(const SupervisionState& a, const SupervisionState& b);

// One transition of the supervision state on its way to the console.
struct SupervisionChanged {
  SupervisionState state;
};

// An action the boot-error splash can offer for a failure the shell knows how to undo.
enum class Remedy : uint8_t { ReleaseDataDirLock = 0 };

// What a sidecar that never came up leaves for the operator to read.
struct SidecarFailure {
  std::string name;
  std::string reason;
  std::vector<std::string> output;
  std::optional<std::string> logPath;
  std::optional<Remedy> remedy;

  bool operator==(const SidecarFailure&) const = default;
};

// Every failure the boot recorded, pushed to the splash.
struct BootFailed {
  std::vector<SidecarFailure> failures;
};

// An installed update that waits for a restart.
struct UpdateReady {
  std::string version;
};

// Who draws the window controls, from the webview's point of view.
enum class TitleBar : uint8_t { Overlay = 0, Native = 1 };

struct WindowChrome {
  TitleBar titleBar = TitleBar::Native;
};

enum class SystemPreconditionId : uint8_t { FullDiskAccess = 0 };

enum class RepairAvailability : uint8_t { Available = 0, NoAppIdentity = 1 };

struct SystemPreconditionStatus {
  SystemPreconditionId id = SystemPreconditionId::FullDiskAccess;
  bool satisfied = false;
  RepairAvailability repair = RepairAvailability::Available;
};

// The strings of the enumerations, as they cross to the console.
std::string_view JsonName(SidecarService v);
std::string_view JsonName(Remedy v);
std::string_view JsonName(TitleBar v);
std::string_view JsonName(SystemPreconditionId v);
std::string_view JsonName(RepairAvailability v);
std::string_view JsonName(SupervisionState::Kind v);

// Debug texts used in log lines: "Daemon"/"Gateway"; "Healthy", "Degraded { sidecar: Gateway }", ...
std::string_view DebugText(SidecarService v);
std::string DebugText(const SupervisionState& s);

// Compact JSON text of each console type: keys in declaration order, every key always written, absent values as
// null, standard string escapes.
std::string ToJson(const HostPorts& v);
std::string ToJson(SidecarService v);
std::string ToJson(const SupervisionState& v);
std::string ToJson(const SupervisionChanged& v);
std::string ToJson(Remedy v);
std::string ToJson(const SidecarFailure& v);
std::string ToJson(const std::vector<SidecarFailure>& v);
std::string ToJson(const BootFailed& v);
std::string ToJson(const UpdateReady& v);
std::string ToJson(TitleBar v);
std::string ToJson(const WindowChrome& v);
std::string ToJson(SystemPreconditionId v);
std::string ToJson(RepairAvailability v);
std::string ToJson(const SystemPreconditionStatus& v);
std::string ToJson(const std::vector<SystemPreconditionStatus>& v);

// Appends s as a JSON string with the standard escapes only: quote, backslash and control characters; every other
// character as it is. Bytes that are not valid UTF-8 become U+FFFD so the text stays valid JSON.
void AppendJsonString(std::string& out, std::string_view s);

// The one console type that is read: the argument `id`. Accepts exactly the string "FULL_DISK_ACCESS"; the error
// text says what was wrong (null pointer = the argument is missing).
base::Result<SystemPreconditionId> ReadSystemPreconditionId(const boost::json::value* v);

}  // namespace tolm::desktop
