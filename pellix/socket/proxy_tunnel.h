// Opening a tunnel to a host through a proxy on an already connected stream (a socket, or a TLS session to the
// proxy): SOCKS5 (with or without user name and password) and HTTP CONNECT. Credentials never appear in an error
// text. Each exchange reads nothing past the proxy's answer, so the tunnelled bytes stay for the stream that follows.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "pellix/socket/byte_stream.h"

namespace pellix::socket {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// Asks the SOCKS5 server at the other end of `stream` to connect to host:port.
base::Status Socks5Connect(ByteStream& stream, const std::string& host, uint16_t port,
                           const std::optional<ProxyCredentials>& credentials);

// Asks the HTTP proxy at the other end of `stream` for a CONNECT tunnel to host:port.
base::Status HTTPConnect(ByteStream& stream, const std::string& host, uint16_t port,
                         const std::optional<ProxyCredentials>& credentials);

}  // namespace pellix::socket
