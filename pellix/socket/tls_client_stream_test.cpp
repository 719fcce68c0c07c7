// The TLS session to an https proxy, against a real TLS front (test CA) over a loopback echo server: which
// certificates it accepts, what it says when it refuses one, and that its reads and writes end with the context.
#include "pellix/socket/tls_client_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "pellix/socket/errors.h"
#include "testkit/test_ca.h"
#include "testkit/tls_front.h"

namespace pellix::socket {
namespace {

// A loopback server that accepts one connection and echoes it back, or only holds it open when `echo` is false.
class Backend {
 public:
  explicit Backend(bool echo) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, echo] {
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[4096];
      ssize_t n;
      while (conn && (n = ::read(conn.get(), buf, sizeof buf)) > 0) {
        if (echo && ::write(conn.get(), buf, static_cast<size_t>(n)) != n) break;
      }
    });
  }
  ~Backend() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

base::UniqueFd ConnectTo(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(TLSClientStream, HandshakeChecksTheCertificate) {
  struct Case {
    std::string name;
    const testkit::TestCertificates* served;
    std::string server_name;
    std::string want;  // the error text; empty: the handshake succeeds
  };
  const std::vector<Case> cases = {
      {"name in the certificate", &testkit::TestCA(), "localhost", ""},
      {"address in the certificate", &testkit::TestCA(), "127.0.0.1", ""},
      {"other name", &testkit::TestCA(), "proxy.example", "tls handshake: certificate verify failed: hostname mismatch"},
      {"other address", &testkit::TestCA(), "127.0.0.2",
       "tls handshake: certificate verify failed: IP address mismatch"},
      {"unknown authority", &testkit::UntrustedCA(), "localhost",
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Backend backend(/*echo=*/true);
    testkit::TlsFront front(backend.port(), tc.served->server_cert_pem, tc.served->server_key_pem);
    auto fd = ConnectTo(front.Port());
    TLSClientStream stream(fd.get(), base::Context::Background());
    auto s = stream.Handshake(tc.server_name, testkit::TestCA().ca_pem);
    if (tc.want.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), tc.want);
    EXPECT_NE(s.error().As<NetworkError>(), nullptr);
  }
}

TEST(TLSClientStream, CarriesBytesBothWaysAndHandsTheSessionOn) {
  Backend backend(/*echo=*/true);
  testkit::TlsFront front(backend.port(), testkit::TestCA().server_cert_pem, testkit::TestCA().server_key_pem);
  auto fd = ConnectTo(front.Port());
  TLSClientStream stream(fd.get(), base::Context::Background());
  ASSERT_TRUE(stream.Handshake("localhost", testkit::TestCA().ca_pem).has_value());
  const std::string line = "CONNECT h:1 HTTP/1.1\r\n\r\nafter";
  ASSERT_TRUE(stream.WriteAll(ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size())).has_value());
  auto head = stream.ReadThrough("\r\n\r\n", 1024);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(*head, "CONNECT h:1 HTTP/1.1\r\n\r\n");
  // What follows the delimiter is still in the session, for whoever continues on it.
  TLSSession session = stream.Release();
  ASSERT_NE(session, nullptr);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  char rest[5];
  int n = 0;
  for (int r = 1; n < 5 && r > 0; n += r > 0 ? r : 0) r = SSL_read(session.get(), rest + n, 5 - n);
  EXPECT_EQ(std::string(rest, static_cast<size_t>(n)), "after");
  EXPECT_FALSE(stream.WriteAll(ByteView()).has_value());  // the stream let go of the session
}

TEST(TLSClientStream, EndsWithTheContext) {
  Backend silent(/*echo=*/false);  // accepts, never speaks TLS
  auto fd = ConnectTo(silent.port());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] { cancel(); });
  TLSClientStream stream(fd.get(), ctx);
  auto s = stream.Handshake("localhost", testkit::TestCA().ca_pem);
  canceller.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::kCanceled)) << s.error().Text();
}

}  // namespace
}  // namespace pellix::socket
