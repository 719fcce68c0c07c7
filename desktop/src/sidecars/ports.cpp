/*
 * Decides which local ports the services get and writes the environment each is started with.
 * Candidate lists are parsed from text, then each port is settled by a valid override from the
 * environment or by probing the candidates in order. When no candidate is free, the first one is
 * still filled in and a conflict is returned beside it, so callers must look at the conflicts
 * before they start anything. The descriptions then take the chosen numbers as plain arguments and
 * probe nothing.
 */
#include "desktop/src/sidecars/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/config/app_origin.h"
#include "desktop/src/lib/text.h"
#include "desktop/src/api/api.h"
#include "desktop/src/platform/unique_fd.h"

namespace tolm::desktop::sidecars {

namespace {

// Digits only, one optional leading '+', 0 to 65535.
std::optional<uint16_t> ParseU16(std::string_view s) {
  // Only one sign is removed: "++1" becomes "+1" and fails the digit check below.
  if (s.starts_with('+')) s.remove_prefix(1);
  // Catches the empty text and a lone "+".
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint16_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number above 65535, such as 70000, passes the digit check and is turned down here as out of
  // range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view TrimBlanks(std::string_view s) {
  // Covers these six ASCII blanks only and does not depend on the locale.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

uint16_t parse_port_candidate(std::string_view item) {
  auto port = ParseU16(item);
  if (!port) throw std::logic_error(fmt::format("built-in port candidate \"{}\" is not a port", item));
  return *port;
}

std::vector<uint16_t> parse_port_candidates(std::string_view list) {
  std::vector<uint16_t> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // The last item has no comma, and a length of npos makes substr run to the end. An empty item
    // throws, and so does an empty list, so a returned list has at least one port; choose_ports
    // relies on that when it calls front().
    out.push_back(parse_port_candidate(TrimBlanks(list.substr(start, comma == std::string_view::npos ? comma : comma - start))));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

base::Status probe_port(uint16_t port) {
  // The descriptor closes when the function returns, which frees the port for the service. Another
  // program can still take it in between, so a good probe is no reservation.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Reads errno at once, before another call can change it.
  int err = fd ? 0 : errno;
  if (fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The constant is in host byte order, so it needs htonl just as the port needs htons.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of a service that just ended linger in TIME_WAIT on its port; they do not hold it, a listener does.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Linux lets two sockets with SO_REUSEADDR bind the same port while neither listens, so bind
    // alone does not settle who may serve on it; the probe listens as well.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
      err = errno;
    }
  }
  if (err == 0) return base::Ok();
  return base::Fail(base::Error::New(fmt::format(
      "port :{} is already taken by another process ({}) — refusing to boot onto a port this shell does not own",
      port, std::strerror(err))));
}

std::expected<uint16_t, std::vector<uint16_t>> pick_port(const char* env_name,
                                                         const std::vector<uint16_t>& candidates) {
  if (const char* v = std::getenv(env_name); v != nullptr && ValidUtf8(v)) {
    // The override is returned without a probe, so it never leads to a conflict, even if the port
    // is held. Text that is no port number is passed over and the candidates decide.
    if (auto port = ParseU16(v)) return *port;
  }
  for (uint16_t port : candidates) {
    if (probe_port(port)) return port;
  }
  return std::unexpected(candidates);
}

std::pair<HostPorts, std::vector<PortConflict>> choose_ports(const PortCandidates& candidates) {
  const auto daemon = parse_port_candidates(candidates.daemon);
  const auto gateway = parse_port_candidates(candidates.gateway);
  HostPorts ports;
  std::vector<PortConflict> conflicts;
  if (auto p = pick_port("API_PORT", daemon)) {
    ports.apiPort = *p;
  } else {
    // Keeps the port record filled. For the gateway this matters to the other service too: its
    // first candidate still goes into the daemon's gateway address when the gateway itself is not
    // started.
    ports.apiPort = daemon.front();
    conflicts.push_back({daemon, std::string(kDaemonName)});
  }
  if (auto p = pick_port("CHANNEL_PORT", gateway)) {
    ports.channelPort = *p;
  } else {
    ports.channelPort = gateway.front();
    conflicts.push_back({gateway, std::string(kGatewayName)});
  }
  return {ports, conflicts};
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || !ValidUtf8(v) || TrimWhiteSpace(v).empty()) return fallback;
  // Trimming serves only the blank test: "  Tolm Pro  " comes back with its blanks, while " \t "
  // gives the fallback.
  return v;
}

std::string console_origins() {
  return std::string(config::kAppOrigin) + "," + std::string(kConsoleDevServerOrigin);
}

std::vector<SidecarDescriptor> sidecar_env(const std::string& data_dir, const std::filesystem::path& resource_dir,
                                           const std::string& app_version, uint16_t api_port, uint16_t channel_port) {
  const std::string cloud = env_or("TOLM_CLOUD_URL", std::string(kBuiltInCloudUrl));
  // The id of this very process, so the function has to run in the shell that will own the
  // services.
  const std::string parent_pid = std::to_string(::getpid());
  // C++20 requires designated initialisers in declaration order, so reordering the fields of
  // SidecarDescriptor means reordering them here and in the gateway's description.
  SidecarDescriptor daemon{
      .env =
          {
              {"API_PORT", std::to_string(api_port)},
              {std::string(kDataDirVar), data_dir},
              {"TOLM_MIGRATIONS_DIR", (resource_dir / "migrations").string()},
              {"TOLM_CLOUD_URL", cloud},
              {"PRODUCT_NAME", env_or("PRODUCT_NAME", std::string(kDefaultProductName))},
              {std::string(kDaemonGatewayUrlVar), "http://localhost:" + std::to_string(channel_port)},
              {std::string(kDaemonRunModeVar), "production"},
              {std::string(kParentPidVar), parent_pid},
              {"TOLM_APP_VERSION", app_version},
          },
      .working_dir = resource_dir / "daemon-runtime",
      .name = std::string(kDaemonName),
      .port = api_port,
      .service = SidecarService::Daemon,
  };
  SidecarDescriptor gateway{
      .env =
          {
              {"CHANNEL_PORT", std::to_string(channel_port)},
              {"PRODUCT_NAME", env_or("PRODUCT_NAME", std::string(kDefaultProductName))},
              {std::string(kDataDirVar), data_dir},
              {"CHANNEL_ALLOWED_ORIGINS", console_origins()},
              {std::string(kParentPidVar), parent_pid},
          },
      .working_dir = std::nullopt,
      .name = std::string(kGatewayName),
      .port = channel_port,
      .service = SidecarService::Gateway,
  };
  // The daemon comes first, and boot_sidecars spawns in this order.
  return {std::move(daemon), std::move(gateway)};
}

std::string PortConflictReason(const PortConflict& conflict) {
  return fmt::format(
      "every candidate port is already taken by another process: {} — refusing to boot onto a port this shell does "
      "not own",
      fmt::join(conflict.candidates, ", "));
}

}  // namespace tolm::desktop::sidecars
