/*
 * Opens a web socket for a blocked caller while the io_context's thread carries out the exchange.
 * Dial parses the URL, works out the time left, runs the caller's connect step if there is one,
 * loads trust anchors for wss and launches the opening for the matching stream kind. The outcome
 * returns through a promise on Dial's stack, and the end of the context triggers the launch's
 * cancel function. For wss the result is wrapped so that the TLS settings live as long as the
 * connection.
 */
#include "pellix/socket/ws_transport.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <future>

#include "pellix/socket/ws_launch.h"

namespace pellix::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using ws::Target;

namespace {

base::Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(base::Error::New(fmt::format("invalid web-socket URL {}", base::Quote(url))));
  Target t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return base::Fail(base::Error::New(fmt::format("unsupported web-socket scheme {}", base::Quote(u->scheme()))));
  }
  t.host = u->host();
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  return t;
}

base::Status LoadTrust(asio::ssl::context& tls, const DialOptions& options) {
  boost::system::error_code ec;
  if (options.trust_anchor_pem.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    tls.add_certificate_authority(asio::buffer(options.trust_anchor_pem), ec);
  }
  if (ec) return base::Fail(base::Error::New("tls: cannot load trust anchors: " + ec.message()));
  // A session copies this mode when it is created, so it must be set before the launch builds the
  // stream. The host name is checked separately, by the callback the opener installs.
  tls.set_verify_mode(asio::ssl::verify_peer);
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<WsTransport>> Dial(asio::io_context& ioc, const base::Context& ctx, const std::string& url,
                                                const DialOptions& options) {
  auto target = ParseTarget(url);
  if (!target) return base::Fail(target.error());
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto timeout = std::chrono::steady_clock::duration(options.timeout);
  // The nearer bound wins: with a 30 s option and a deadline 5 s away, 5 s remain.
  if (auto dl = ctx.Deadline()) timeout = std::min(timeout, *dl - std::chrono::steady_clock::now());

  // A connection opened by the caller's connect step, when there is one; the web socket continues on it, inside the
  // proxy's TLS session when the tunnel has one.
  std::shared_ptr<base::UniqueFd> connected;
  TLSSession proxy_tls;
  if (options.connect) {
    const auto started = std::chrono::steady_clock::now();
    auto [connect_ctx, cancel_connect] = ctx.WithTimeout(timeout);
    auto tunnel = options.connect(connect_ctx, target->host, target->port);
    cancel_connect();
    if (!tunnel) {
      // If the caller's own context ended, its error is reported in place of whatever the connect
      // step made of it; a timeout of connect_ctx alone keeps the step's error.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(tunnel.error());
    }
    connected = std::make_shared<base::UniqueFd>(std::move(tunnel->fd));
    proxy_tls = std::move(tunnel->tls);
    // The connect step and the opening share one budget: 30 s with 4 s spent connecting leaves 26
    // s.
    timeout -= std::chrono::steady_clock::now() - started;
  }

  std::promise<base::Result<std::unique_ptr<WsTransport>>> promise;
  auto future = promise.get_future();
  // Holds a reference to the local promise, so Dial must not return between the launch and the
  // outcome. The value may be set only once, which the opener ensures by clearing its callback as
  // it reports.
  auto done = [&promise](base::Result<std::unique_ptr<WsTransport>> r) { promise.set_value(std::move(r)); };
  // The TLS context must outlive the stream that uses it; the transport keeps it through the stream's SSL handle.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (target->tls) {
    if (auto s = LoadTrust(*tls, options); !s) return base::Fail(s.error());
  }
  ws::Launch launch{ioc, *target, options, done, connected, timeout};
  std::function<void()> cancel;
  if (proxy_tls && target->tls) {
    cancel = ws::LaunchProxiedTLS(std::move(launch), std::move(proxy_tls), *tls);
  } else if (proxy_tls) {
    cancel = ws::LaunchProxied(std::move(launch), std::move(proxy_tls));
  } else if (target->tls) {
    cancel = ws::LaunchTLS(std::move(launch), *tls);
  } else {
    cancel = ws::LaunchPlain(std::move(launch));
  }
  // Cancelling only posts work to the io_context, so the stream is still touched on that thread
  // alone. The aborted step then reports an error, which wakes the wait below.
  base::DoneRegistration reg = ctx.OnDone(cancel);
  auto result = future.get();
  reg.Release();
  // A cancelled step fails with a network error, so the context's own error replaces it. An
  // opening that succeeded just as the context ended is still returned.
  if (!result && ctx.Done()) return base::Fail(*ctx.Err());
  if (result && target->tls) {
    // Keep the TLS context alive as long as the connection: SSL objects reference it.
    struct Holder final : WsTransport {
      // Declared before inner, so it is destroyed after it and the stream goes first.
      std::shared_ptr<asio::ssl::context> tls;
      std::unique_ptr<WsTransport> inner;
      void AsyncRead(beast::flat_buffer& b, ReadHandler h) override { inner->AsyncRead(b, std::move(h)); }
      void AsyncWrite(std::span<const uint8_t> m, DoneHandler h) override { inner->AsyncWrite(m, std::move(h)); }
      void AsyncClose(uint16_t c, DoneHandler h) override { inner->AsyncClose(c, std::move(h)); }
      void Drop() override { inner->Drop(); }
    };
    auto holder = std::make_unique<Holder>();
    holder->tls = tls;
    holder->inner = std::move(*result);
    return std::unique_ptr<WsTransport>(std::move(holder));
  }
  return result;
}

}  // namespace pellix::socket
