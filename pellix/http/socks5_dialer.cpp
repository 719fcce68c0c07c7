/*
 * Opens a connection through a SOCKS5 server: it dials the server, asks it to connect on to the
 * target and hands over the descriptor once that succeeded.
 */
#include "pellix/http/socks5_dialer.h"

#include <fmt/format.h>

namespace pellix::http {

base::Result<base::UniqueFd> Socks5Dialer::DialContext(const base::Context& ctx, std::string_view network,
                                                       std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail(base::Error::New(fmt::format("socks: network not implemented: {}", network)));
  }
  // Both addresses are parsed before the dial, so a malformed one opens no connection.
  auto target = SplitHostPort(address);
  if (!target) return base::Fail(target.error());
  auto server = SplitHostPort(server_);
  if (!server) return base::Fail(server.error());
  auto fd = socket::DialTCP(ctx, server->first, std::to_string(server->second), forward_);
  if (!fd) return base::Fail(fd.error());
  socket::FdStream stream(fd->get(), ctx);
  if (auto s = socket::Socks5Connect(stream, target->first, target->second, credentials_); !s) {
    return base::Fail(s.error());
  }
  return std::move(*fd);
}

}  // namespace pellix::http
