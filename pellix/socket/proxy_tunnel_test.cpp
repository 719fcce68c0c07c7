// The tunnel openings byte for byte against a scripted peer on a socket pair: the peer's answers are queued before the
// client runs, and what the client wrote is read afterwards.
#include "pellix/socket/proxy_tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "pellix/socket/errors.h"
#include "pellix/socket/tcp_dial.h"
#include "pellix/util/bytes.h"

namespace pellix::socket {
namespace {

// Two connected local sockets stand in for the client and the proxy. As it all runs on one thread,
// an answer must fit the socket buffer and be queued before the exchange starts.
struct Pair {
  base::UniqueFd client, peer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client.Reset(fds[0]);
    peer.Reset(fds[1]);
  }
  void Answer(const Bytes& bytes) { ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // The client's end as the stream the exchanges run over.
  FdStream& Stream(const base::Context& ctx = base::Context::Background()) {
    // The stream borrows the descriptor, which stays with `client`. A second call replaces the
    // stream and leaves earlier references dangling.
    stream = std::make_unique<FdStream>(client.get(), ctx);
    return *stream;
  }
  // Declared after `client`, so it is destroyed first, while the descriptor is still open.
  std::unique_ptr<FdStream> stream;
  // Everything the client wrote so far.
  Bytes Written() {
    Bytes out(4096);
    // Without MSG_DONTWAIT a client that wrote nothing would hang the test; this way the result is
    // empty. One call suffices as long as the requests stay under 4096 bytes.
    ssize_t n = ::recv(peer.get(), out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
};

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins the parts, so that an expected request can be written message by message.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Socks5Connect, WithUserNameAndPasswordToAHostName) {
  Pair p;
  // Method 2 chosen, credentials accepted, connect succeeded with an IPv4 bound address.
  p.Answer({0x05, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x1f, 0x90});
  ASSERT_TRUE(Socks5Connect(p.Stream(), "web.example", 443,
                            ProxyCredentials{"ann", "pw"}).has_value());
  // The lengths 3, 2 and 11 belong to "ann", "pw" and "web.example"; 01 bb is port 443.
  EXPECT_EQ(p.Written(), Cat({{0x05, 0x02, 0x00, 0x02},                      // greeting: no auth, user/password
                              {0x01, 3}, B("ann"), {2}, B("pw"),             // sub-negotiation
                              {0x05, 0x01, 0x00, 0x03, 11}, B("web.example"), {0x01, 0xbb}}));
}

TEST(Socks5Connect, WithoutCredentialsToAnAddress) {
  Pair p;
  // The bound address is IPv6 (type 4, 16 bytes, port 80) although the request names an IPv4 one:
  // the reply's own type must decide how much is read.
  p.Answer({0x05, 0x00, 0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80});
  ASSERT_TRUE(Socks5Connect(p.Stream(), "127.0.0.1", 8080, std::nullopt).has_value());
  // With no credentials only method 0 is offered, and the literal goes out as type 1 with port
  // 8080 as 1f 90.
  EXPECT_EQ(p.Written(), (Bytes{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90}));
}

TEST(Socks5Connect, Refusals) {
  struct Case {
    const char* name;
    Bytes answer;
    std::optional<ProxyCredentials> credentials;
    std::string want;
  };
  // The answers stop where the exchange should fail. The last one ends within the two-byte method
  // choice.
  const std::vector<Case> cases = {
      {"no acceptable method", {0x05, 0xff}, std::nullopt, "socks connect: no acceptable authentication methods"},
      {"password rejected", {0x05, 0x02, 0x01, 0x01}, ProxyCredentials{"ann", "hidden-pw"},
       "socks connect: user name and password rejected"},
      {"connect refused", {0x05, 0x00, 0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, std::nullopt,
       "socks connect h:1: connection refused"},
      {"server closes", {0x05}, std::nullopt, "read: unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    // Shutting down the peer's writing side afterwards makes a read past the answer end with EOF
    // instead of blocking, while the client can still send.
    p.Answer(tc.answer);
    ::shutdown(p.peer.get(), SHUT_WR);
    auto s = Socks5Connect(p.Stream(), "h", 1, tc.credentials);
    ASSERT_FALSE(s.has_value());
    // Comparing the whole text also proves that the password is not in it.
    EXPECT_EQ(s.error().Text(), tc.want);
    // Both proxy refusals and a broken stream must be recognisable as network errors.
    EXPECT_NE(s.error().As<NetworkError>(), nullptr);
  }
}

TEST(HTTPConnect, AsksForTheTunnelWithBasicCredentials) {
  Pair p;
  // "TUNNEL" is queued straight behind the blank line, so an exchange that reads ahead would
  // swallow part of it.
  p.Answer(B("HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\nTUNNEL"));
  ASSERT_TRUE(HTTPConnect(p.Stream(), "web.example", 443,
                          ProxyCredentials{"user", "pass"}).has_value());
  EXPECT_EQ(p.Written(), B("CONNECT web.example:443 HTTP/1.1\r\nHost: web.example:443\r\n"
                           "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"));
  // The tunnelled bytes after the answer are left for the stream that follows.
  char rest[6];
  // Read from the descriptor itself, past the stream. FdStream made it non-blocking, so missing
  // bytes fail the check instead of hanging it.
  ASSERT_EQ(::read(p.client.get(), rest, 6), 6);
  EXPECT_EQ(std::string(rest, 6), "TUNNEL");
}

TEST(HTTPConnect, AnAnswerOtherThan200FailsWithoutTheCredentials) {
  Pair p;
  p.Answer(B("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
  // The IPv6 literal also checks that the error shows the bracketed form.
  auto s = HTTPConnect(p.Stream(), "::1", 443, ProxyCredentials{"user", "pass"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "proxy CONNECT to [::1]:443 failed: HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(p.Written().size() > 0, true);
}

TEST(HTTPConnect, EndsWithTheContext) {
  Pair p;  // the proxy never answers
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancelled before the exchange starts. WriteAll looks at the context only when the socket is
  // full, so the short request still goes out and the cancellation surfaces while waiting for the
  // answer.
  cancel();
  auto s = HTTPConnect(p.Stream(ctx), "h", 1, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::kCanceled));
}

}  // namespace
}  // namespace pellix::socket
