/*
 * Builds the content-security policy for the console pages. The daemon origins go into both
 * img-src and connect-src, while the cloud and analytics origins are admitted for connections
 * only. Scripts have no directive of their own and so fall back to default-src 'self'.
 */
#include "desktop/config/security_settings.h"

#include <array>

namespace tolm::desktop::config {
namespace {

// The daemon's four candidate ports, under both loopback names: the policy must admit whichever one start-up picks.
constexpr std::array<std::string_view, 8> kDaemonOrigins = {
    "http://localhost:47330", "http://127.0.0.1:47330", "http://localhost:47340", "http://127.0.0.1:47340",
    "http://localhost:47350", "http://127.0.0.1:47350", "http://localhost:47360", "http://127.0.0.1:47360",
};

// Puts a space before each origin, so the list can follow straight on the source already written.
void AppendDaemonOrigins(std::string& out) {
  for (std::string_view o : kDaemonOrigins) (out += ' ') += o;
}

}  // namespace

std::string content_security_policy(std::string_view cloud_origin, std::string_view analytics_origin) {
  std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";
  AppendDaemonOrigins(csp);
  csp += "; connect-src 'self'";
  AppendDaemonOrigins(csp);
  ((csp += ' ') += cloud_origin) += ' ';
  csp += analytics_origin;
  csp += " ipc: http://ipc.localhost";
  return csp;
}

SecuritySettings security_settings(std::string_view cloud_origin, std::string_view analytics_origin) {
  return SecuritySettings{.csp = content_security_policy(cloud_origin, analytics_origin)};
}

}  // namespace tolm::desktop::config
