// The two local ports and each service's start description: name, port, working directory and environment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/src/lib/console_types.h"

namespace tolm::desktop::sidecars {

inline constexpr std::string_view kDaemonName = "tolm-daemon";
inline constexpr std::string_view kGatewayName = "tolm-gateway";
inline constexpr std::string_view kDaemonPortCandidates = "47330,47340,47350,47360";
inline constexpr std::string_view kGatewayPortCandidates = "47332,47342,47352,47362";
inline constexpr std::string_view kDefaultProductName = "Tolm";

// The daemon's own names for the variables that carry the gateway's address and the run mode.
inline constexpr std::string_view kDaemonGatewayUrlVar = "TOLM_GATEWAY_URL";
inline constexpr std::string_view kDaemonRunModeVar = "TOLM_ENV";
// The data directory, in both services' environments; the leftover sweep reads it back to tell whose they are.
inline constexpr std::string_view kDataDirVar = "TOLM_DATA_DIR";
// The shell that started a service, in its environment; the service watches it, the leftover sweep too.
inline constexpr std::string_view kParentPidVar = "TOLM_PARENT_PID";
inline constexpr std::string_view kConsoleDevServerOrigin = "http://localhost:5173";

struct PortConflict {
  std::vector<uint16_t> candidates;
  std::string sidecar;
};

struct SidecarDescriptor {
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  std::string name;
  uint16_t port = 0;
  SidecarService service = SidecarService::Daemon;
};

// The candidate lists, as text; the built-in ones unless a caller (a test) names others.
struct PortCandidates {
  std::string_view daemon = kDaemonPortCandidates;
  std::string_view gateway = kGatewayPortCandidates;
};

std::pair<HostPorts, std::vector<PortConflict>> choose_ports(const PortCandidates& candidates = {});
// The override's port, or the first free candidate; the error carries a copy of the candidates.
std::expected<uint16_t, std::vector<uint16_t>> pick_port(const char* env_name, const std::vector<uint16_t>& candidates);
// Binds 127.0.0.1:port and releases it at once; the error text says the port is taken and why.
base::Status probe_port(uint16_t port);
// A malformed item of the built-in lists is a programming error: it throws.
uint16_t parse_port_candidate(std::string_view item);
std::vector<uint16_t> parse_port_candidates(std::string_view list);
// The variable's value as set when it holds a non-blank character and is valid UTF-8; otherwise the default.
std::string env_or(const char* name, std::string fallback);

std::vector<SidecarDescriptor> sidecar_env(const std::string& data_dir, const std::filesystem::path& resource_dir,
                                           const std::string& app_version, uint16_t api_port, uint16_t channel_port);

// The origins allowed to call the gateway, joined by ",": the one the webview serves the embedded console pages
// under, then the console's development server.
std::string console_origins();

// "every candidate port is already taken by another process: 47330, 47340 — refusing to ..."
std::string PortConflictReason(const PortConflict& conflict);

}  // namespace tolm::desktop::sidecars
