// A plain web socket inside the TLS session to an https proxy.
#include "pellix/socket/ws_opener.h"

namespace pellix::socket::ws {

std::function<void()> LaunchProxied(Launch launch, TLSSession proxy) {
  auto& ioc = launch.ioc;
  return Start<Proxied>(std::move(launch), beast::tcp_stream(ioc), proxy.release());
}
}  // namespace pellix::socket::ws
