/*
 * Runs a web-socket server on one io thread and lets test threads use its connections through
 * blocking calls. An accepted socket passes through an optional TLS handshake, the reading of the
 * HTTP request and the upgrade, then becomes a Conn that is handed over through a channel.
 * Incoming messages reach the tests through a second channel, while writes and closes are posted
 * to the io thread and report back through promises. Stream, buffer and write queue are touched
 * only on that thread, so they have no lock.
 */
#include "testkit/ws_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cctype>
#include <deque>
#include <future>

#include "base/context.h"
#include "testkit/test_ca.h"

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using pellix::Bytes;
using pellix::ByteView;

namespace {

base::Context Within(std::chrono::milliseconds timeout, base::CancelFunc& cancel) {
  auto [ctx, c] = base::Context::Background().WithTimeout(timeout);
  cancel = c;
  return ctx;
}

// Templated on the transport so that plain and TLS connections share this code; tests see only the
// ServerConn interface. Pending handlers hold a shared_ptr to the connection, so it must be
// created with make_shared.
template <class Stream>
class Conn final : public ServerConn, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  explicit Conn(std::shared_ptr<websocket::stream<Stream>> ws) : ws_(std::move(ws)) {}

  void StartReading() {
    ws_->async_read(buffer_, [self = this->shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        // The close code is stored before ended_ is set, so a test that sees Ended() return true
        // can already read it. Errors other than a closing handshake leave it at 0.
        if (ec == websocket::error::closed) self->peer_close_ = self->ws_->reason().code;
        self->ended_ = true;
        self->messages_.Close();
        return;
      }
      auto d = self->buffer_.data();
      const auto* p = static_cast<const uint8_t*>(d.data());
      // The bytes are copied and the text/binary flag is read before the next read starts, as that
      // read reuses the buffer and replaces the flag.
      self->messages_.TrySend(Message{Bytes(p, p + d.size()), self->ws_->got_binary()});
      // Reads append to the buffer, so without this the next message would begin with the bytes of
      // this one.
      self->buffer_.consume(self->buffer_.size());
      self->StartReading();
    });
  }

  std::optional<Message> Read(std::chrono::milliseconds timeout) override {
    base::CancelFunc cancel;
    auto ctx = Within(timeout, cancel);
    auto r = messages_.Recv(ctx);
    cancel();
    // A wait that yields no result and a result that holds no message both become nullopt; Ended()
    // helps to tell a timeout from a finished connection.
    if (!r || !r->has_value()) return std::nullopt;
    return std::move(**r);
  }

  // Blocks until the io thread has written the message, so it must not be called from that thread.
  // False means a write error or no completion within 5 seconds; after a timeout the message stays
  // queued and may still go out. The payload and the promise are shared so that they outlive this
  // call.
  bool Write(ByteView data, bool binary) override {
    auto done = std::make_shared<std::promise<bool>>();
    auto f = done->get_future();
    auto msg = std::make_shared<Bytes>(data.begin(), data.end());
    asio::post(ws_->get_executor(), [self = this->shared_from_this(), msg, binary, done] {
      self->queue_.push_back({msg, binary, 0, done});
      self->Pump();
    });
    return f.wait_for(5s) == std::future_status::ready && f.get();
  }

  void Close(uint16_t code) override {
    auto done = std::make_shared<std::promise<bool>>();
    auto f = done->get_future();
    asio::post(ws_->get_executor(), [self = this->shared_from_this(), code, done] {
      // A null message marks a close request. Going through the same queue, it is sent after the
      // messages written before it.
      self->queue_.push_back({nullptr, true, code, done});
      self->Pump();
    });
    f.wait_for(5s);
  }

  // Skips the queue, so messages still waiting are cut off and their writes fail. Acting on the
  // lowest layer means that neither a close frame nor a TLS closing alert is sent.
  void Drop() override {
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(ws_->get_executor(), [self = this->shared_from_this(), &done] {
      boost::system::error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*self->ws_).close();
      done.set_value();
    });
    f.wait_for(5s);
  }

  bool Ended() const override { return ended_; }
  uint16_t PeerCloseCode() const override { return peer_close_; }

 private:
  struct Out {
    std::shared_ptr<Bytes> msg;
    bool binary;
    uint16_t close_code;
    std::shared_ptr<std::promise<bool>> done;
  };

  // Starts the front entry unless one is in flight, as a stream allows only one write at a time.
  // The entry stays at the front until it completes, which keeps its bytes alive. With A and B
  // queued, A's completion resolves A, removes it and calls Pump() again for B.
  void Pump() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    auto next = [self = this->shared_from_this()](boost::system::error_code ec, size_t = 0) {
      self->queue_.front().done->set_value(!ec);
      self->queue_.pop_front();
      self->writing_ = false;
      self->Pump();
    };
    Out& o = queue_.front();
    if (o.msg) {
      ws_->binary(o.binary);
      ws_->async_write(asio::buffer(*o.msg), next);
    } else {
      ws_->async_close(websocket::close_reason(o.close_code), [next](boost::system::error_code ec) { next(ec); });
    }
  }

  std::shared_ptr<websocket::stream<Stream>> ws_;
  beast::flat_buffer buffer_;
  base::Chan<Message> messages_{4096};
  std::deque<Out> queue_;
  bool writing_ = false;
  // Atomic because the io thread sets these two while test threads read them.
  std::atomic<bool> ended_{false};
  std::atomic<uint16_t> peer_close_{0};
};

}  // namespace

struct WsServer::Impl {
  Options options;
  asio::io_context ioc;
  // Keeps run() from returning when nothing is pending, for example after accepting has stopped,
  // so that posted work is still carried out.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  base::Chan<std::shared_ptr<ServerConn>> accepted{64};
  std::atomic<size_t> count{0};

  void AcceptNext() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      // Counted before TLS and the upgrade, so Accepted() includes connections that are later
      // rejected or fail. With reject_status 403, one client raises it to 1 while Accept() returns
      // null.
      ++count;
      // Like the client, so that a large answer split over several writes is not held back by Nagle's algorithm.
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      if (options.tls) {
        using S = beast::ssl_stream<beast::tcp_stream>;
        auto ws = std::make_shared<websocket::stream<S>>(beast::tcp_stream(std::move(sock)), tls);
        ws->next_layer().async_handshake(asio::ssl::stream_base::server, [this, ws](boost::system::error_code ec) {
          if (!ec) Upgrade<S>(ws);
        });
      } else {
        Upgrade<beast::tcp_stream>(
            std::make_shared<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(sock))));
      }
      // The next accept does not wait for this client's handshake, so a stalled client does not
      // hold up others.
      AcceptNext();
    });
  }

  // Reads the request itself instead of leaving that to the web-socket layer, so that it can be
  // refused with a plain HTTP status and its headers kept for the test. The handlers capture
  // request and buffer to keep them alive during the read.
  template <class S>
  void Upgrade(std::shared_ptr<websocket::stream<S>> shared_ws) {
    auto req = std::make_shared<http::request<http::string_body>>();
    auto buf = std::make_shared<beast::flat_buffer>();
    http::async_read(shared_ws->next_layer(), *buf, *req, [this, shared_ws, req, buf](boost::system::error_code ec, size_t) {
      if (ec) return;
      if (options.reject_status != 0) {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(options.reject_status),
                                                                       11);
        res->body() = "rejected";
        res->prepare_payload();
        // The handler does nothing but keep the response and stream alive until the write ends;
        // releasing them then closes the connection.
        http::async_write(shared_ws->next_layer(), *res, [res, shared_ws](boost::system::error_code, size_t) {});
        return;
      }
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      // What the service sends is encrypted and does not shrink: the fastest level keeps the client's inflating
      // exercised without spending milliseconds per large answer searching for matches that are not there. The
      // largest memory level ends a block every 32K symbols instead of every 1K (the default), so large answers do not
      // spend their time rebuilding Huffman trees.
      pmd.compLevel = 1;
      pmd.memLevel = 9;
      shared_ws->set_option(pmd);
      // 32 MiB, or 33554432 bytes; a larger message makes the read fail and ends the connection.
      shared_ws->read_message_max(32u << 20);
      shared_ws->async_accept(*req, [this, shared_ws, req](boost::system::error_code ec) {
        if (ec) return;
        auto conn = std::make_shared<Conn<S>>(shared_ws);
        for (const auto& f : *req) {
          std::string name(f.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // A repeated header keeps its last value: "A: 1" followed by "a: 2" leaves "2" under
          // "a".
          conn->request_headers[name] = std::string(f.value());
        }
        conn->target = std::string(req->target());
        boost::system::error_code peer_ec;
        auto peer = beast::get_lowest_layer(*shared_ws).socket().remote_endpoint(peer_ec);
        if (!peer_ec) conn->peer_address = peer.address().to_string();
        conn->StartReading();
        // Handed over last, when the request fields are filled in, so the test thread can read
        // them without a lock. Messages arriving before the test calls Accept() wait in the
        // connection's channel.
        accepted.TrySend(conn);
      });
    });
  }
};

WsServer::WsServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    const auto& certs = TestCA();
    impl_->tls.use_certificate_chain(asio::buffer(certs.server_cert_pem));
    impl_->tls.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->AcceptNext();
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

WsServer::~WsServer() {
  asio::post(impl_->ioc, [i = impl_.get()] {
    boost::system::error_code ec;
    i->acceptor.close(ec);
  });
  impl_->work.reset();
  // Returns control from run() without waiting for open connections; the join then ensures that no
  // handler uses Impl during its destruction.
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t WsServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsServer::URL() const {
  return (impl_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(Port()) + "/ws/chat";
}

// Connections arrive in the order their upgrades finished, which can differ from the order in
// which clients connected.
std::shared_ptr<ServerConn> WsServer::Accept(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(timeout);
  auto r = impl_->accepted.Recv(ctx);
  cancel();
  if (!r || !r->has_value()) return nullptr;
  return **r;
}

size_t WsServer::Accepted() const { return impl_->count; }

}  // namespace testkit
