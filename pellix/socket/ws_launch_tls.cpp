// A web socket inside the service's TLS, on a TCP connection.
#include "pellix/socket/ws_opener.h"

namespace pellix::socket::ws {

std::function<void()> LaunchTLS(Launch launch, asio::ssl::context& tls) {
  auto& ioc = launch.ioc;
  return Start<beast::ssl_stream<beast::tcp_stream>>(std::move(launch), ioc, tls);
}
}  // namespace pellix::socket::ws
