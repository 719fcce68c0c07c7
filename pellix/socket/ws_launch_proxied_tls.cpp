// A web socket inside the service's TLS, inside the TLS session to an https proxy.
#include "pellix/socket/ws_opener.h"

namespace pellix::socket::ws {

std::function<void()> LaunchProxiedTLS(Launch launch, TLSSession proxy, asio::ssl::context& tls) {
  auto& ioc = launch.ioc;
  return Start<beast::ssl_stream<Proxied>>(std::move(launch), Proxied(beast::tcp_stream(ioc), proxy.release()), tls);
}
}  // namespace pellix::socket::ws
