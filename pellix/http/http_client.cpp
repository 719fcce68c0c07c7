#include "pellix/http/http_client.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pellix/http/host_port.h"
#include "pellix/socket/proxy_tunnel.h"
#include "pellix/socket/tcp_dial.h"

namespace pellix::http {

Transport CloneDefaultTransport() { return Transport{}; }

Transport Client::GetTransport() const {
  std::lock_guard g(mu_);
  return transport_;
}

void Client::SetTransport(Transport transport) {
  std::lock_guard g(mu_);
  transport_ = std::move(transport);
}

namespace {

// The https form of a web-socket URL: what a proxy function is asked about.
std::string RequestURLOf(const std::string& url) {
  if (url.starts_with("wss://")) return "https://" + url.substr(6);
  if (url.starts_with("ws://")) return "http://" + url.substr(5);
  return url;
}

// Where a proxy URL points and who we are to it.
struct ProxyEndpoint {
  std::string scheme, host, port;
  std::optional<socket::ProxyCredentials> credentials;
};

base::Result<ProxyEndpoint> ParseProxy(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return base::Fail(base::Error::New(fmt::format("invalid proxy URL: {}", u.error().message())));
  ProxyEndpoint p;
  p.scheme = u->scheme();
  p.host = u->host_address();
  if (p.scheme == "http") {
    p.port = u->has_port() ? std::string(u->port()) : "80";
  } else if (p.scheme == "socks5" || p.scheme == "socks5h") {
    p.port = u->has_port() ? std::string(u->port()) : "1080";
  } else {
    // A TLS leg to the proxy under the web socket's own TLS is not something this dial can carry.
    return base::Fail(base::Error::New(fmt::format("unsupported proxy scheme {} for the web-socket dial", base::Quote(p.scheme))));
  }
  if (u->has_userinfo()) p.credentials = socket::ProxyCredentials{u->user(), u->password()};
  return p;
}

}  // namespace

ConnectFunc WebSocketConnect(const Transport& transport, const std::string& url) {
  if (transport.DialContext) {
    return [dialer = transport.DialContext](const base::Context& ctx, const std::string& host, const std::string& port) {
      return dialer->DialContext(ctx, "tcp", JoinHostPort(host, port));
    };
  }
  if (!transport.Proxy) return {};
  // The proxy is chosen per dial, as the function may answer differently over time.
  return [proxy_for = transport.Proxy, request = ProxyRequest{RequestURLOf(url)}](
             const base::Context& ctx, const std::string& host,
             const std::string& port) -> base::Result<base::UniqueFd> {
    auto proxy = proxy_for(request);
    if (!proxy) return base::Fail(proxy.error());
    if (!*proxy) return socket::DialTCP(ctx, host, port, socket::TCPDialOptions{});
    auto p = ParseProxy(**proxy);
    if (!p) return base::Fail(p.error());
    auto target_port = ParsePort(port);
    if (!target_port) return base::Fail(target_port.error());
    auto fd = socket::DialTCP(ctx, p->host, p->port, socket::TCPDialOptions{});
    if (!fd) return base::Fail(fd.error());
    auto opened = p->scheme == "http" ? socket::HTTPConnect(ctx, fd->get(), host, *target_port, p->credentials)
                                      : socket::Socks5Connect(ctx, fd->get(), host, *target_port, p->credentials);
    if (!opened) return base::Fail(opened.error());
    return std::move(*fd);
  };
}

}  // namespace pellix::http
