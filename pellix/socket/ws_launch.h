// The opening exchange of a web socket over each kind of stream the dial may sit on, one kind per source file
// (each instantiates Beast's web-socket and TLS templates once, which is what compiling them costs).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "pellix/socket/tunnel.h"
#include "pellix/socket/ws_transport.h"

namespace pellix::socket::ws {

struct Target {
  bool tls = false;
  std::string host, port, path;
};

using Done = std::function<void(base::Result<std::unique_ptr<WsTransport>>)>;

// What every opening needs: where to, how, whom to tell, the connection a connect step opened (none: the opening
// resolves and connects itself), and the time left.
struct Launch {
  boost::asio::io_context& ioc;
  Target target;
  const DialOptions& options;
  Done done;
  std::shared_ptr<base::UniqueFd> connected;
  std::chrono::steady_clock::duration timeout;
};

// Each starts the opening on the io_context and gives the way to cancel it. `tls` holds the service's trust
// anchors; `proxy` is the TLS session to an https proxy, which the stream takes over.
std::function<void()> LaunchPlain(Launch launch);
std::function<void()> LaunchTLS(Launch launch, boost::asio::ssl::context& tls);
std::function<void()> LaunchProxied(Launch launch, TLSSession proxy);
std::function<void()> LaunchProxiedTLS(Launch launch, TLSSession proxy, boost::asio::ssl::context& tls);

}  // namespace pellix::socket::ws
