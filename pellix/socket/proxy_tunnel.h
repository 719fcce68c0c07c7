// Opening a tunnel to a host through a proxy on an already connected socket: SOCKS5 (with or without user name and
// password) and HTTP CONNECT. Credentials never appear in an error text.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pellix::socket {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// Asks the SOCKS5 server at the other end of `fd` to connect to host:port.
base::Status Socks5Connect(const base::Context& ctx, int fd, const std::string& host, uint16_t port,
                           const std::optional<ProxyCredentials>& credentials);

// Asks the HTTP proxy at the other end of `fd` for a CONNECT tunnel to host:port.
base::Status HTTPConnect(const base::Context& ctx, int fd, const std::string& host, uint16_t port,
                         const std::optional<ProxyCredentials>& credentials);

}  // namespace pellix::socket
