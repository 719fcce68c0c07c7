// A plain web socket on a TCP connection.
#include "pellix/socket/ws_opener.h"

namespace pellix::socket::ws {

std::function<void()> LaunchPlain(Launch launch) {
  auto& ioc = launch.ioc;
  return Start<beast::tcp_stream>(std::move(launch), ioc);
}
}  // namespace pellix::socket::ws
