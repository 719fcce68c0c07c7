/*
 * Keeps a client's transport behind a mutex and turns a transport into the connect step of a
 * web-socket dial. WebSocketConnect chooses between the caller's dialer, a proxy function and an
 * empty result. With a proxy function, each dial asks for the proxy, parses its URL, connects to
 * it over TCP and has it connect on to the target by SOCKS5 or HTTP CONNECT. The returned function
 * holds copies of what it needs, so a later SetTransport does not reach a connect step already
 * made.
 */
#include "pellix/http/http_client.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pellix/http/host_port.h"
#include "pellix/socket/proxy_tunnel.h"
#include "pellix/socket/tcp_dial.h"
#include "pellix/socket/tls_client_stream.h"

namespace pellix::http {

Transport CloneDefaultTransport() { return Transport{}; }

Transport Client::GetTransport() const {
  // The copy is made under the lock, so the caller can use it while another thread replaces the
  // transport.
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
  // An IPv6 host comes without its brackets, the form a dial takes; JoinHostPort puts them back
  // for messages.
  p.host = u->host_address();
  if (p.scheme == "http") {
    p.port = u->has_port() ? std::string(u->port()) : "80";
  } else if (p.scheme == "https") {
    p.port = u->has_port() ? std::string(u->port()) : "443";
  } else if (p.scheme == "socks5" || p.scheme == "socks5h") {
    p.port = u->has_port() ? std::string(u->port()) : "1080";
  } else {
    return base::Fail(base::Error::New(fmt::format("unsupported proxy scheme {} for the web-socket dial", base::Quote(p.scheme))));
  }
  if (u->has_userinfo()) p.credentials = socket::ProxyCredentials{u->user(), u->password()};
  return p;
}

}  // namespace

ConnectFunc WebSocketConnect(const Transport& transport, const std::string& url, const std::string& trust_anchor_pem) {
  // The caller's dialer takes precedence: when both are set, the proxy function is not asked.
  if (transport.DialContext) {
    return [dialer = transport.DialContext](const base::Context& ctx, const std::string& host,
                                            const std::string& port) -> base::Result<socket::Tunnel> {
      auto fd = dialer->DialContext(ctx, "tcp", JoinHostPort(host, port));
      if (!fd) return base::Fail(fd.error());
      return socket::Tunnel{.fd = std::move(*fd), .tls = {}};
    };
  }
  if (!transport.Proxy) return {};
  // The proxy is chosen per dial, as the function may answer differently over time.
  return [proxy_for = transport.Proxy, request = ProxyRequest{RequestURLOf(url)}, trust_anchor_pem](
             const base::Context& ctx, const std::string& host,
             const std::string& port) -> base::Result<socket::Tunnel> {
    auto proxy = proxy_for(request);
    // A failing proxy function fails the dial; it does not fall back to a direct connection.
    if (!proxy) return base::Fail(proxy.error());
    socket::Tunnel tunnel;
    if (!*proxy) {
      auto fd = socket::DialTCP(ctx, host, port, socket::TCPDialOptions{});
      if (!fd) return base::Fail(fd.error());
      tunnel.fd = std::move(*fd);
      return tunnel;
    }
    auto p = ParseProxy(**proxy);
    if (!p) return base::Fail(p.error());
    // Checked before the dial, so that a bad target port opens no connection to the proxy.
    auto target_port = ParsePort(port);
    if (!target_port) return base::Fail(target_port.error());
    auto fd = socket::DialTCP(ctx, p->host, p->port, socket::TCPDialOptions{});
    if (!fd) return base::Fail(fd.error());
    tunnel.fd = std::move(*fd);
    if (p->scheme == "socks5" || p->scheme == "socks5h") {
      // The stream works on the raw descriptor while tunnel.fd stays its holder.
      socket::FdStream stream(tunnel.fd.get(), ctx);
      if (auto s = socket::Socks5Connect(stream, host, *target_port, p->credentials); !s) return base::Fail(s.error());
      return tunnel;
    }
    if (p->scheme == "http") {
      socket::FdStream stream(tunnel.fd.get(), ctx);
      if (auto s = socket::HTTPConnect(stream, host, *target_port, p->credentials); !s) return base::Fail(s.error());
      return tunnel;
    }
    // https: the CONNECT runs inside a TLS session to the proxy, and so does everything after it.
    socket::TLSClientStream stream(tunnel.fd.get(), ctx);
    const std::string proxy_address = JoinHostPort(p->host, p->port);
    // The handshake is given the proxy's host, not the target's, as the proxy is the peer of this
    // session.
    if (auto s = stream.Handshake(p->host, trust_anchor_pem); !s) {
      return base::Fail(base::Error::Wrap(fmt::format("proxy {}", proxy_address), s.error()));
    }
    if (auto s = socket::HTTPConnect(stream, host, *target_port, p->credentials); !s) return base::Fail(s.error());
    // The session goes along with the descriptor, because the caller's bytes must keep passing
    // through it.
    tunnel.tls = stream.Release();
    return tunnel;
  };
}

}  // namespace pellix::http
