// A SOCKS5 client as a dialer: every connection goes to the SOCKS5 server, which connects on to the address asked for.
#pragma once

#include <optional>
#include <string>

#include "pellix/http/host_port.h"
#include "pellix/http/http_client.h"
#include "pellix/socket/proxy_tunnel.h"
#include "pellix/socket/tcp_dial.h"

namespace pellix::http {

class Socks5Dialer final : public ContextDialer {
 public:
  // `server` is "host:port" of the SOCKS5 server; `forward` bounds and tunes the connection to it.
  Socks5Dialer(std::string server, std::optional<socket::ProxyCredentials> credentials, socket::TCPDialOptions forward)
      : server_(std::move(server)), credentials_(std::move(credentials)), forward_(forward) {}

  base::Result<base::UniqueFd> DialContext(const base::Context& ctx, std::string_view network,
                                           std::string_view address) override;

 private:
  std::string server_;
  std::optional<socket::ProxyCredentials> credentials_;
  socket::TCPDialOptions forward_;
};

}  // namespace pellix::http
