/*
 * Runs an HTTPS server on the IPv4 loopback address, with one thread that takes connections in
 * turn and answers one request on each. The constructor loads the certificate and listens before
 * the thread starts, so clients can connect as soon as it returns. Requests are matched against
 * answers set by the test and bodies posted earlier; the test's calls and the serving thread share
 * these under one mutex. The destructor wakes the thread and joins it.
 */
#include "testkit/https_host.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "testkit/test_ca.h"

namespace testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpsHost::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;  // guards answers, uploaded, requests and uploads
  std::map<std::string, Answer> answers;
  std::map<std::string, std::string> uploaded;  // path -> body of the last POST to it
  std::vector<std::string> requests;
  std::vector<Upload> uploads;

  // The answer to one request; records it.
  Answer Handle(const http::request<http::string_body>& req) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mu);
    requests.push_back(target);
    if (req.method() == http::verb::post) {
      uploads.push_back({target, std::string(req[http::field::content_type]), req.body()});
      uploaded[path] = req.body();
      auto it = answers.find(path);
      return it != answers.end() ? it->second : Answer{200, ""};
    }
    if (req.method() != http::verb::get) return {405, "method not allowed"};
    // A set answer wins over a posted body. GET looks answers up by the whole target, POST by the
    // path without its query: after a POST to /a?x=1, a GET of /a?y=2 with no answer set for that
    // target returns the body stored under /a.
    if (auto it = answers.find(target); it != answers.end()) return it->second;
    if (auto it = uploaded.find(path); it != uploaded.end()) return {200, it->second};
    return {404, "not found"};
  }

  void Serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;  // closed
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A client that refuses the certificate ends only its own connection: the stream's
      // destructor closes the socket and the loop accepts the next one.
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);  // media-sized uploads
      http::read(stream, buffer, parser, ec);
      if (ec) continue;
      const auto& req = parser.get();
      const Answer answer = Handle(req);
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.keep_alive(false);
      res.body() = answer.body;
      // Sets Content-Length from the body, so it must come after the body is assigned.
      res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }
};

HttpsHost::HttpsHost() : impl_(std::make_unique<Impl>()) {
  const TestCertificates& certs = TestCA();
  impl_->tls.use_certificate_chain(asio::buffer(certs.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port; Url reads it back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->thread = std::thread([this] { impl_->Serve(); });
}

HttpsHost::~HttpsHost() {
  boost::system::error_code ec;
  // Wakes the blocking accept: shut the listening socket down, then close it.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // The join comes before the close because the thread uses the acceptor until its accept fails.
  impl_->thread.join();
  impl_->acceptor.close(ec);
}

std::string HttpsHost::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(impl_->acceptor.local_endpoint().port()) + path;
}

void HttpsHost::Set(const std::string& path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

std::vector<std::string> HttpsHost::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<HttpsHost::Upload> HttpsHost::Uploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads;
}

}  // namespace testkit
