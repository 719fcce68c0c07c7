// The opening exchange of a web socket as a chain of asynchronous steps, over any stream kind, and the connection
// it leaves. Included only by the source files that instantiate it for one stream kind each.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "pellix/socket/errors.h"
#include "pellix/socket/ws_launch.h"

namespace pellix::socket::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// The TLS session to an https proxy as a stream; made from a session whose handshake is done.
using Proxied = asio::ssl::stream<beast::tcp_stream>;

inline base::Error NetError(std::string_view what, const boost::system::error_code& ec) {
  return base::Error::With(NetworkError{}, fmt::format("{}: {}", what, ec.message()));
}

template <class Stream>
class Transport final : public WsTransport {
 public:
  explicit Transport(std::unique_ptr<websocket::stream<Stream>> ws) : ws_(std::move(ws)) {}

  void AsyncRead(beast::flat_buffer& buffer, ReadHandler handler) override {
    ws_->async_read(buffer, [this, h = std::move(handler)](boost::system::error_code ec, size_t) {
      h(ec, ws_->got_binary());
    });
  }

  void AsyncWrite(std::span<const uint8_t> message, DoneHandler handler) override {
    ws_->binary(true);
    ws_->async_write(asio::buffer(message.data(), message.size()),
                     [h = std::move(handler)](boost::system::error_code ec, size_t) { h(ec); });
  }

  void AsyncClose(uint16_t code, DoneHandler handler) override {
    ws_->async_close(websocket::close_reason(code), [h = std::move(handler)](boost::system::error_code ec) { h(ec); });
  }

  void Drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close();
  }

 private:
  std::unique_ptr<websocket::stream<Stream>> ws_;
};

// The service's own TLS layer, whose handshake the opener runs. A proxy's TLS session under it (asio's stream made
// from that session) arrives with its handshake done.
template <class S>
struct IsServiceTLS : std::false_type {};
template <class N>
struct IsServiceTLS<beast::ssl_stream<N>> : std::true_type {};

// Runs the opening exchange as a chain of asynchronous steps on the io_context, reporting once through `done`.
template <class Stream>
class Opener : public std::enable_shared_from_this<Opener<Stream>> {
 public:
  Opener(asio::io_context& ioc, std::unique_ptr<websocket::stream<Stream>> ws, Target target,
         const DialOptions& options, Done done)
      : resolver_(ioc), ws_(std::move(ws)), target_(std::move(target)), options_(options), done_(std::move(done)) {}

  void Start(std::chrono::steady_clock::duration timeout) {
    beast::get_lowest_layer(*ws_).expires_after(timeout);
    timeout_ = timeout;
    resolver_.async_resolve(target_.host, target_.port, [self = this->shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
      if (ec) return self->Finish(base::Fail(NetError("resolve", ec)));
      beast::get_lowest_layer(*self->ws_).async_connect(results, [self](boost::system::error_code ec, const tcp::endpoint&) {
        if (ec) return self->Finish(base::Fail(NetError("dial tcp", ec)));
        self->AfterConnect();
      });
    });
  }

  // Continues on a connection that `DialOptions::connect` opened.
  void StartConnected(const std::shared_ptr<base::UniqueFd>& fd, std::chrono::steady_clock::duration timeout) {
    beast::get_lowest_layer(*ws_).expires_after(timeout);
    timeout_ = timeout;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len);
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->get(), ec);
    if (ec) return Finish(base::Fail(NetError("dial tcp", ec)));
    fd->Release();  // the stream owns it now
    AfterConnect();
  }

  void Cancel() {
    resolver_.cancel();
    beast::get_lowest_layer(*ws_).cancel();
  }

 private:
  void AfterConnect() {
    // Messages leave in frames of a few kilobytes; with Nagle's algorithm on, every frame after the first of a large
    // message waits for the peer's delayed acknowledgement (tens of milliseconds). A socket that is not TCP (a
    // caller's dialer may hand one over) refuses the option, which changes nothing.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (IsServiceTLS<Stream>::value) {
      if (!SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), target_.host.c_str())) {
        return Finish(base::Fail(base::Error::New("tls: cannot set server name")));
      }
      ws_->next_layer().set_verify_callback(asio::ssl::host_name_verification(target_.host));
      ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [self = this->shared_from_this()](boost::system::error_code ec) {
        if (ec) return self->Finish(base::Fail(NetError("tls handshake", ec)));
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = timeout_;
    t.idle_timeout = websocket::stream_base::none();  // the client's keep-alive decides when a link is dead
    ws_->set_option(t);
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_->set_option(pmd);
    // Offered so that the service may compress what it sends; our own messages are encrypted frames, which do not
    // shrink, and deflating them costs milliseconds per large frame. Uncompressed messages are always allowed.
    ws_->compress(false);
    ws_->read_message_max(options_.read_limit);
    ws_->set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_->async_handshake(response_, target_.host, target_.path, [self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec) {
        int status = self->response_.result_int();
        if (status != 0 && status != 101) {
          return self->Finish(base::Fail(base::Error::With(
              ErrWithStatusCode{status}, fmt::format("websocket: bad handshake (HTTP status {})", status))));
        }
        return self->Finish(base::Fail(NetError("websocket handshake", ec)));
      }
      self->Finish(std::unique_ptr<WsTransport>(std::make_unique<Transport<Stream>>(std::move(self->ws_))));
    });
  }

  void Finish(base::Result<std::unique_ptr<WsTransport>> r) {
    if (done_) std::exchange(done_, nullptr)(std::move(r));
  }

  tcp::resolver resolver_;
  std::unique_ptr<websocket::stream<Stream>> ws_;
  Target target_;
  DialOptions options_;
  Done done_;
  websocket::response_type response_;
  std::chrono::steady_clock::duration timeout_{};
};

// Starts the opening exchange on the io_context over a web socket whose next layer is built from `args`; gives the
// way to cancel it.
template <class S, class... Args>
std::function<void()> Start(Launch launch, Args&&... args) {
  auto& ioc = launch.ioc;
  auto opener = std::make_shared<Opener<S>>(ioc, std::make_unique<websocket::stream<S>>(std::forward<Args>(args)...),
                                            std::move(launch.target), launch.options, std::move(launch.done));
  asio::post(ioc, [opener, connected = std::move(launch.connected), timeout = launch.timeout] {
    if (connected) {
      opener->StartConnected(connected, timeout);
    } else {
      opener->Start(timeout);
    }
  });
  return [opener, &ioc] { asio::post(ioc, [opener] { opener->Cancel(); }); };
}

}  // namespace pellix::socket::ws
