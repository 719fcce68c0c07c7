// The client's HTTP clients: each names how its connections are opened (directly, through a proxy, or through a
// dialer of the caller's). Several clients may share one transport; a proxy setter replaces the transport inside
// the clients it concerns, so a client installed earlier follows the change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "pellix/socket/tunnel.h"

namespace pellix::http {

// An outgoing request, as a proxy function sees it.
struct ProxyRequest {
  std::string URL;
};
// The proxy URL for a request, or none for a direct connection.
using ProxyFunc = std::function<base::Result<std::optional<std::string>>(const ProxyRequest&)>;

// Opens connections under a context, in place of a direct TCP connect (a SOCKS5 client, say).
class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // `network` is "tcp"; `address` is "host:port".
  virtual base::Result<base::UniqueFd> DialContext(const base::Context& ctx, std::string_view network,
                                                   std::string_view address) = 0;
};

// How connections are opened. A value: cloned by copying, replaced whole.
struct Transport {
  ProxyFunc Proxy;                           // none: no proxy
  std::shared_ptr<ContextDialer> DialContext;  // none: direct TCP
};

// A fresh copy of the default transport: direct connections, no proxy.
Transport CloneDefaultTransport();

class Client {
 public:
  explicit Client(Transport transport = CloneDefaultTransport()) : transport_(std::move(transport)) {}
  Transport GetTransport() const;
  void SetTransport(Transport transport);

 private:
  mutable std::mutex mu_;
  Transport transport_;  // guarded by mu_: a setter may run while a dial reads it
};

// The connect step of a web-socket dial to `url` through the transport, for the dial's `connect` option: empty when
// the transport connects directly (the dial's own connect serves). A proxy function is asked at each dial. An https
// proxy's certificate must chain to `trust_anchor_pem` (the system's roots when empty), as the service's must.
using ConnectFunc = std::function<base::Result<socket::Tunnel>(const base::Context&, const std::string& host,
                                                               const std::string& port)>;
ConnectFunc WebSocketConnect(const Transport& transport, const std::string& url, const std::string& trust_anchor_pem);

}  // namespace pellix::http
