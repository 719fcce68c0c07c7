// The proxy setters and the HTTP clients they change.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pellix/client.h"
#include "pellix/http/socks5_dialer.h"

namespace pellix {

// Applies one transport to the chosen clients under httpClientsLock, so a client cannot be
// replaced halfway. NoWebsocket leaves out both the pre-login and the websocket client, whatever
// OnlyLogin says; NoMedia is independent of both.
void Client::applyTransport(http::Transport transport, const SetProxyOptions& options) {
  std::lock_guard g(httpClientsLock);
  if (!options.NoWebsocket) {
    preLoginHTTP->SetTransport(transport);
    if (!options.OnlyLogin) websocketHTTP->SetTransport(transport);
  }
  if (!options.NoMedia) mediaHTTP->SetTransport(transport);
}

// Starts from a fresh copy of the default transport, so settings from an earlier proxy call, such
// as a SOCKS dialer, do not carry over.
void Client::SetProxy(http::ProxyFunc proxy, SetProxyOptions options) {
  auto transport = http::CloneDefaultTransport();
  transport.Proxy = std::move(proxy);
  applyTransport(std::move(transport), options);
}

void Client::SetSOCKSProxy(std::shared_ptr<http::ContextDialer> dialer, SetProxyOptions options) {
  auto transport = http::CloneDefaultTransport();
  transport.DialContext = std::move(dialer);
  applyTransport(std::move(transport), options);
}

// An empty address removes the proxy. A parse error or another scheme, such as ftp, returns an
// error before a client is changed.
base::Status Client::SetProxyAddress(const std::string& address, SetProxyOptions options) {
  if (address.empty()) {
    SetProxy(nullptr, options);
    return base::Ok();
  }
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return base::Fail(base::Error::New(fmt::format("parse {}: {}", base::Quote(address), url.error().message())));
  const std::string scheme = url->scheme();
  if (scheme == "http" || scheme == "https") {
    // The address is captured by copy because the function outlives this call; it gives the same
    // proxy for each request.
    SetProxy([address](const http::ProxyRequest&) -> base::Result<std::optional<std::string>> { return address; },
             options);
    return base::Ok();
  }
  if (scheme == "socks5") {
    std::optional<socket::ProxyCredentials> credentials;
    if (url->has_userinfo()) credentials = socket::ProxyCredentials{url->user(), url->password()};
    auto dialer = std::make_shared<http::Socks5Dialer>(
        std::string(url->encoded_host_and_port()), std::move(credentials),
        socket::TCPDialOptions{.connect_timeout = std::chrono::seconds(30), .keep_alive = std::chrono::seconds(30)});
    SetSOCKSProxy(std::move(dialer), options);
    return base::Ok();
  }
  return base::Fail(base::Error::New(fmt::format("unsupported proxy scheme {}", base::Quote(scheme))));
}

// Swaps the pointer alone. A proxy set earlier stays with the old client and has to be set again
// for the new one.
void Client::SetMediaHTTPClient(std::shared_ptr<http::Client> client) {
  std::lock_guard g(httpClientsLock);
  mediaHTTP = std::move(client);
}

void Client::SetWebsocketHTTPClient(std::shared_ptr<http::Client> client) {
  std::lock_guard g(httpClientsLock);
  websocketHTTP = std::move(client);
}

void Client::SetPreLoginHTTPClient(std::shared_ptr<http::Client> client) {
  std::lock_guard g(httpClientsLock);
  preLoginHTTP = std::move(client);
}

}  // namespace pellix
