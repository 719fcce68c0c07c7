/*
 * Joins and splits "host:port" strings and reads the port as a number, with SplitHostPort leaving
 * the part after the colon to ParsePort.
 */
#include "pellix/http/host_port.h"

#include <fmt/format.h>

namespace pellix::http {

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host marks an IPv6 literal, which needs brackets: "::1" and "80" give
  // "[::1]:80".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return host + ":" + port;
}

base::Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  // At most five digits keep the value at 99999 or below, so it can't overflow before the range
  // check.
  bool valid = !text.empty() && text.size() <= 5;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || value == 0 || value > 65535) {
    return base::Fail(base::Error::New(fmt::format("invalid port {}", base::Quote(text))));
  }
  return static_cast<uint16_t>(value);
}

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Error::New(fmt::format("address {}: missing port in address", address)));
  }
  std::string_view host = address.substr(0, colon);
  // Two different characters must match, so the size is at least 2 here.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto port = ParsePort(address.substr(colon + 1));
  if (!port) return base::Fail(base::Error::Wrap(fmt::format("address {}", address), port.error()));
  return std::pair{std::string(host), *port};
}

}  // namespace pellix::http
