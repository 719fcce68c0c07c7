/*
 * Terminates TLS on an accepted loopback connection and copies the decrypted bytes to and from a
 * plain TCP connection. The acceptor hands each socket to a Link, which does the handshake,
 * connects to the backend and then runs two independent copy loops until one of them fails.
 * Handlers all run on the thread started by the constructor, so links need no locks; the two
 * counters are atomic because callers read them from other threads.
 */
#include "testkit/tls_front.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <thread>

namespace testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One client connection and its link to the server behind the front. Lives as long as an operation holds it; all of
// it runs on the front's one io thread.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(tcp::socket client, asio::ssl::context& tls, uint16_t backend_port, std::atomic<int>& handshakes,
       std::atomic<int>& failed)
      : client_(std::move(client), tls),
        backend_(client_.get_executor()),
        backend_port_(backend_port),
        handshakes_(handshakes),
        failed_(failed) {}

  // The object must already be owned by a shared_ptr, since shared_from_this() throws otherwise.
  // The handshake is counted before the backend is tried, so a connection whose backend refuses
  // still counts as completed.
  void Start() {
    client_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) {
        self->failed_++;
        return self->Close();
      }
      self->handshakes_++;
      tcp::endpoint backend(asio::ip::make_address("127.0.0.1"), self->backend_port_);
      self->backend_.async_connect(backend, [self](boost::system::error_code ec) {
        if (ec) return self->Close();
        self->FromClient();
        self->FromBackend();
      });
    });
  }

 private:
  // Reads at most 16 KiB, writes all of it, and only then reads again. The buffer is therefore
  // never overwritten while a write uses it, and a slow backend slows the client down instead of
  // filling memory. A 40 KiB upload takes at least three rounds.
  void FromClient() {
    client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return self->Close();
      asio::async_write(self->backend_, asio::buffer(self->up_, n), [self](boost::system::error_code ec, size_t) {
        if (ec) return self->Close();
        self->FromClient();
      });
    });
  }

  void FromBackend() {
    backend_.async_read_some(asio::buffer(down_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return self->Close();
      asio::async_write(self->client_, asio::buffer(self->down_, n), [self](boost::system::error_code ec, size_t) {
        if (ec) return self->Close();
        self->FromBackend();
      });
    });
  }

  // Either side ending ends both; the pending operations then finish with errors and let go of the link.
  void Close() {
    // Errors go into ec and are ignored, because both loops can end up here and the second call
    // finds the sockets already closed.
    boost::system::error_code ec;
    client_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    client_.lowest_layer().close(ec);
    backend_.shutdown(tcp::socket::shutdown_both, ec);
    backend_.close(ec);
  }

  // Declared before backend_, whose initializer takes its executor from this stream.
  asio::ssl::stream<tcp::socket> client_;
  tcp::socket backend_;
  uint16_t backend_port_;
  std::atomic<int>& handshakes_;
  std::atomic<int>& failed_;
  std::array<char, 16 * 1024> up_{};
  std::array<char, 16 * 1024> down_{};
};

}  // namespace

struct TlsFront::Impl {
  // Declared before the io_context: the links that its pending handlers hold use it until they are destroyed.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t backend_port = 0;
  uint16_t port = 0;
  std::atomic<int> handshakes{0};
  std::atomic<int> failed{0};
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed
      // The handler that Start() installs holds the link once this temporary pointer is gone.
      std::make_shared<Link>(std::move(socket), tls, backend_port, handshakes, failed)->Start();
      Accept();
    });
  }
};

TlsFront::TlsFront(uint16_t backend_port, const std::string& cert_pem, const std::string& key_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->backend_port = backend_port;
  impl_->tls.use_certificate_chain(asio::buffer(cert_pem));
  impl_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // An accept must be pending before the thread starts: with no work, run() would return at once.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
  // stop() makes run() return even with connections open, and after the join no handler can touch
  // Impl while it is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t TlsFront::Port() const { return impl_->port; }
int TlsFront::Handshakes() const { return impl_->handshakes.load(); }
int TlsFront::FailedHandshakes() const { return impl_->failed.load(); }

}  // namespace testkit
