#include "pellix/socket/ws_transport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <future>

#include "base/base64.h"
#include "pellix/socket/frame_socket.h"
#include "testkit/eventually.h"

namespace pellix::socket {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers the opening request by hand, accepting permessage-deflate, and then trades raw bytes,
// so a test sees the client's web-socket frames exactly as they went out. Every socket call gives up after 5 s.
class RawPeer {
 public:
  RawPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 1);
    Bound(listen_);
  }
  ~RawPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string URL() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    return fmt::format("ws://127.0.0.1:{}/ws/chat", ntohs(addr.sin_port));
  }

  // Accepts one connection and upgrades it; the opening request is kept in `request` (lower case).
  bool Upgrade() {
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    Bound(conn_);
    std::string raw;
    while (raw.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(conn_, &c, 1, 0) != 1) return false;
      raw.push_back(c);
    }
    request = raw;
    for (auto& c : request) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header names are matched in lower case; the key itself is case-sensitive and comes from the request as sent.
    auto at = request.find("sec-websocket-key:");
    if (at == std::string::npos) return false;
    auto end = request.find("\r\n", at);
    std::string key = raw.substr(at + 18, end - at - 18);
    key.erase(0, key.find_first_not_of(' '));
    std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    std::string accept = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return Write(ToBytes(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
                                     accept)));
  }

  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(conn_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  bool Write(ByteView data) { return ::send(conn_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }

  std::string request;

 private:
  static void Bound(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  int listen_ = -1;
  int conn_ = -1;
};

TEST(WsTransport, OffersDeflateButSendsFramesUncompressed) {
  RawPeer peer;
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = peer.URL();
  fs->Options.timeout = 5s;
  auto upgraded = std::async(std::launch::async, [&] { return peer.Upgrade(); });
  auto s = fs->Connect(base::Context::Background());
  ASSERT_TRUE(upgraded.get());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The offer carries no no-context-takeover parameter.
  EXPECT_NE(peer.request.find("sec-websocket-extensions: permessage-deflate"), std::string::npos) << peer.request;
  EXPECT_EQ(peer.request.find("no_context_takeover"), std::string::npos) << peer.request;

  ASSERT_TRUE(fs->SendFrame(ToBytes("abc")).has_value());
  // FIN and binary with RSV1 clear (not compressed); masked, 10 payload bytes: the header, a length, the frame.
  Bytes head = peer.Read(2);
  ASSERT_EQ(head, (Bytes{0x82, 0x80 | 10}));
  Bytes mask = peer.Read(4), body = peer.Read(10);
  ASSERT_EQ(body.size(), 10u);
  for (size_t i = 0; i < body.size(); ++i) body[i] ^= mask[i % 4];
  EXPECT_EQ(body, (Bytes{0x57, 0x41, 0x06, 0x03, 0x00, 0x00, 0x03, 'a', 'b', 'c'}));

  // The peer may still compress: a binary message with RSV1 set whose payload is one stored deflate block holding
  // the frame "xyz", without the 00 00 ff ff tail.
  ASSERT_TRUE(peer.Write(Bytes{0xc2, 12, 0x00, 0x06, 0x00, 0xf9, 0xff, 0x00, 0x00, 0x03, 'x', 'y', 'z', 0x00}));
  auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
  auto r = fs->Frames.Recv(ctx);
  cancel();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, ToBytes("xyz"));

  fs->Close(0);
  EXPECT_TRUE(testkit::Eventually([&] { return fs.use_count() == 1; }));
}

}  // namespace
}  // namespace pellix::socket
