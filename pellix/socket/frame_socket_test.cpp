#include "pellix/socket/frame_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "pellix/socket/noise_handshake.h"
#include "pellix/socket/noise_socket.h"
#include "testkit/eventually.h"
#include "testkit/test_ca.h"
#include "testkit/ws_server.h"

namespace pellix::socket {
namespace {

using namespace std::chrono_literals;

struct Opened {
  std::unique_ptr<testkit::WsServer> server;
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<testkit::ServerConn> conn;

  Opened() = default;
  Opened(Opened&&) = default;
  // The socket's own threads hold it until they end; the test waits for them, so none is still running (and
  // releasing the socket) while the program exits.
  ~Opened() {
    if (!fs) return;
    fs->Close(0);
    EXPECT_TRUE(testkit::Eventually([&] { return fs.use_count() == 1; }));
  }
};

Opened Open(bool tls = false) {
  Opened o;
  o.server = std::make_unique<testkit::WsServer>(testkit::WsServer::Options{tls, 0});
  o.fs = FrameSocket::New(log::Noop());
  o.fs->URL = o.server->URL();
  o.fs->Options.headers = {{"Origin", "https://web.whatsapp.com"}};
  if (tls) o.fs->Options.trust_anchor_pem = testkit::TestCA().ca_pem;
  auto s = o.fs->Connect(base::Context::Background());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  o.conn = o.server->Accept();
  EXPECT_NE(o.conn, nullptr);
  return o;
}

// The number of threads of this process, as the kernel counts them.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// One frame as the service sends it: a 3-byte length and the bytes.
Bytes Framed(ByteView frame) {
  Bytes msg(3 + frame.size());
  msg[0] = static_cast<uint8_t>(frame.size() >> 16);
  msg[1] = static_cast<uint8_t>(frame.size() >> 8);
  msg[2] = static_cast<uint8_t>(frame.size());
  std::copy(frame.begin(), frame.end(), msg.begin() + 3);
  return msg;
}

Bytes Numbered(int i) { return ToBytes("frame " + std::to_string(i)); }

Bytes Recv(FrameSocket& fs) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
  auto r = fs.Frames.Recv(ctx);
  cancel();
  EXPECT_TRUE(r.has_value() && r->has_value());
  return r && r->has_value() ? **r : Bytes{};
}

TEST(FrameSocket, HeaderGoesBeforeTheFirstFrameOnly) {
  for (bool tls : {false, true}) {
    auto o = Open(tls);
    ASSERT_TRUE(o.fs->SendFrame(ToBytes("hello")).has_value());
    ASSERT_TRUE(o.fs->SendFrame(ToBytes("hello")).has_value());
    EXPECT_EQ(Hex(o.conn->Read()->data), "574106030000056865" "6c6c6f");
    EXPECT_EQ(Hex(o.conn->Read()->data), "0000056865" "6c6c6f");
    EXPECT_EQ(o.conn->request_headers["origin"], "https://web.whatsapp.com");
    EXPECT_NE(o.conn->request_headers["sec-websocket-extensions"].find("permessage-deflate"), std::string::npos);
    o.fs->Close(1000);
  }
}

TEST(FrameSocket, FrameSizeLimit) {
  auto o = Open();
  Bytes big(FrameMaxSize, 1);
  auto r = o.fs->SendFrame(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrFrameTooLarge));
  EXPECT_EQ(r.error().Text(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  big.pop_back();
  ASSERT_TRUE(o.fs->SendFrame(big).has_value());
  auto got = o.conn->Read(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data.size(), 4u + 3u + big.size());
}

TEST(FrameSocket, ReassemblesFramesAcrossMessages) {
  auto o = Open();
  // Two frames in one message.
  o.conn->Write(FromHex("000002aabb000001cc").value());
  EXPECT_EQ(Hex(Recv(*o.fs)), "aabb");
  EXPECT_EQ(Hex(Recv(*o.fs)), "cc");
  // A 10-byte frame cut after 4 bytes, the rest arriving with the next frame.
  o.conn->Write(FromHex("00000a00010203").value());
  o.conn->Write(FromHex("040506070809000001dd").value());
  EXPECT_EQ(Hex(Recv(*o.fs)), "00010203040506070809");
  EXPECT_EQ(Hex(Recv(*o.fs)), "dd");
  // A length prefix cut after two bytes; a text message in between is skipped.
  o.conn->Write(FromHex("0000").value());
  o.conn->Write(ToBytes("ignored"), false);
  o.conn->Write(FromHex("02eeff").value());
  EXPECT_EQ(Hex(Recv(*o.fs)), "eeff");
  // An empty frame.
  o.conn->Write(FromHex("000000").value());
  EXPECT_TRUE(Recv(*o.fs).empty());
}

TEST(FrameSocket, CloseAndDisconnectReports) {
  auto o = Open();
  std::atomic<int> calls{0};
  std::atomic<bool> remote{true};
  o.fs->SetOnDisconnect([&](const base::Context&, bool r) {
    remote = r;
    ++calls;
  });
  EXPECT_TRUE(o.fs->Connect(base::Context::Background()).error().Is(ErrSocketAlreadyOpen));
  auto ctx = o.fs->Context();
  o.fs->Close(1000);
  EXPECT_TRUE(testkit::Eventually([&] { return calls == 1; }));
  EXPECT_FALSE(remote);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(testkit::Eventually([&] { return o.conn->PeerCloseCode() == 1000; }));
  o.fs->Close(1000);
  EXPECT_TRUE(o.fs->SendFrame(ToBytes("x")).error().Is(ErrSocketClosed));
  EXPECT_FALSE(o.fs->IsConnected());

  auto p = Open();
  std::atomic<int> pcalls{0};
  std::atomic<bool> premote{false};
  p.fs->SetOnDisconnect([&](const base::Context&, bool r) {
    premote = r;
    ++pcalls;
  });
  p.conn->Drop();
  EXPECT_TRUE(testkit::Eventually([&] { return pcalls == 1; }));
  EXPECT_TRUE(premote);
  EXPECT_FALSE(p.fs->IsConnected());
}

TEST(FrameSocket, DialFailures) {
  testkit::WsServer rejecting({false, 403});
  auto fs = FrameSocket::New(log::Noop());
  fs->URL = rejecting.URL();
  auto r = fs->Connect(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDialFailed));
  ASSERT_NE(r.error().As<ErrWithStatusCode>(), nullptr);
  EXPECT_EQ(r.error().As<ErrWithStatusCode>()->StatusCode, 403);
  EXPECT_FALSE(fs->IsConnected());

  // An untrusted certificate: the system roots do not know the test CA.
  testkit::WsServer tls({true, 0});
  auto fs2 = FrameSocket::New(log::Noop());
  fs2->URL = tls.URL();
  auto r2 = fs2->Connect(base::Context::Background());
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(ErrDialFailed));

  // Nothing listening.
  uint16_t port = 0;
  {
    testkit::WsServer gone({false, 0});
    port = gone.Port();
  }
  auto fs3 = FrameSocket::New(log::Noop());
  fs3->URL = "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat";
  auto r3 = fs3->Connect(base::Context::Background());
  ASSERT_FALSE(r3.has_value());
  EXPECT_NE(r3.error().As<NetworkError>(), nullptr);
}

TEST(NoiseSocket, CountersPerDirectionAndDroppedFrames) {
  auto o = Open();
  Bytes wk(32, 1), rk(32, 2);
  std::mutex mu;
  std::vector<Bytes> got;
  auto ns = NoiseSocket::New(o.fs, gcmutil::Prepare(wk).value(), gcmutil::Prepare(rk).value(),
                             [&](const base::Context&, Bytes b) {
                               std::lock_guard g(mu);
                               got.push_back(std::move(b));
                             },
                             nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ns->SendFrame(base::Context::Background(), ToBytes("f" + std::to_string(i))).has_value());
  for (int i = 0; i < 10; ++i) {
    auto msg = o.conn->Read();
    ASSERT_TRUE(msg.has_value());
    size_t skip = i == 0 ? 7 : 3;
    Bytes ct(msg->data.begin() + skip, msg->data.end());
    auto pt = gcmutil::Decrypt(wk, GenerateIV(i), ct, {});
    ASSERT_TRUE(pt.has_value()) << i;
    EXPECT_EQ(*pt, ToBytes("f" + std::to_string(i)));
  }
  auto frame = [&](uint32_t counter, std::string_view text) {
    Bytes ct = gcmutil::Encrypt(rk, GenerateIV(counter), ToBytes(text), {}).value();
    Bytes msg(3 + ct.size(), 0);
    msg[2] = static_cast<uint8_t>(ct.size());
    std::copy(ct.begin(), ct.end(), msg.begin() + 3);
    return msg;
  };
  o.conn->Write(frame(0, "a"));
  Bytes broken = frame(1, "b");
  broken.back() ^= 1;
  o.conn->Write(broken);
  o.conn->Write(frame(2, "c"));
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], ToBytes("a"));
  EXPECT_EQ(got[1], ToBytes("c"));

  // Stop without disconnecting leaves the web socket open but stops decrypting.
  ns->Stop(false, false);
  ns->Stop(true, false);  // a second Stop does nothing
  EXPECT_TRUE(o.fs->IsConnected());
}

TEST(NoiseSocket, EndsTheConnectionBeforeTheCounterWraps) {
  auto o = Open();
  Bytes wk(32, 1), rk(32, 2);
  auto ns = NoiseSocket::New(o.fs, gcmutil::Prepare(wk).value(), gcmutil::Prepare(rk).value(),
                             [](const base::Context&, Bytes) {}, nullptr);
  ns->SetCounterLimitForTest(2);
  ASSERT_TRUE(ns->SendFrame(base::Context::Background(), ToBytes("a")).has_value());
  ASSERT_TRUE(ns->SendFrame(base::Context::Background(), ToBytes("b")).has_value());
  auto third = ns->SendFrame(base::Context::Background(), ToBytes("c"));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Is(ErrCounterExhausted));
  EXPECT_TRUE(testkit::Eventually([&] { return !o.fs->IsConnected(); }));
}

TEST(FrameSocket, HoldsABurstUntilItIsReadAndKeepsTheOrder) {
  // Far more frames than the socket holds before anyone reads: it stops reading and goes on as they are taken.
  auto o = Open();
  constexpr int kFrames = 3 * FrameQueue::kHeld;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(o.conn->Write(Framed(Numbered(i))));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(Recv(*o.fs), Numbered(i)) << i;
}

TEST(FrameSocket, AFrameHandlerGetsTheHeldFramesFirst) {
  auto o = Open();
  constexpr int kFrames = 2 * FrameQueue::kHeld;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(o.conn->Write(Framed(Numbered(i))));
  // The first one is taken as the handshake takes its answer; the rest stay held.
  ASSERT_EQ(Recv(*o.fs), Numbered(0));
  std::mutex mu;
  std::vector<Bytes> got;  // guarded by mu
  std::atomic<bool> on_io_thread{true};
  const auto test_thread = std::this_thread::get_id();
  o.fs->SetFrameHandler([&](std::span<uint8_t> frame) {
    if (std::this_thread::get_id() == test_thread) on_io_thread = false;
    std::lock_guard g(mu);
    got.emplace_back(frame.begin(), frame.end());
    return true;
  });
  for (int i = kFrames; i < 2 * kFrames; ++i) ASSERT_TRUE(o.conn->Write(Framed(Numbered(i))));
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard g(mu);
    return got.size() == 2 * kFrames - 1;
  }));
  for (int i = 1; i < 2 * kFrames; ++i) EXPECT_EQ(got[i - 1], Numbered(i)) << i;
  EXPECT_TRUE(on_io_thread);
}

TEST(FrameSocket, AFrameHandlerThatRefusesEndsTheConnection) {
  auto o = Open();
  std::atomic<int> reports{0};
  std::atomic<bool> remote{false};
  o.fs->SetOnDisconnect([&](const base::Context&, bool r) {
    remote = r;
    ++reports;
  });
  o.fs->SetFrameHandler([](std::span<uint8_t>) { return false; });
  ASSERT_TRUE(o.conn->Write(Framed(ToBytes("x"))));
  ASSERT_TRUE(testkit::Eventually([&] { return reports == 1; }));
  EXPECT_TRUE(remote);
  EXPECT_FALSE(o.fs->IsConnected());
  EXPECT_TRUE(o.fs->SendFrame(ToBytes("y")).error().Is(ErrSocketClosed));
}

// The count of threads once the process-wide ones that a first connection starts lazily (the clock's timer, the
// resolver's) are up, so that a test run on its own measures only what sockets leave behind. A thread of that first
// connection may still be ending when it is read, so the tests check that the count comes back to at most this.
int SettledThreadCount() {
  {
    auto o = Open();
    o.fs->Close(0);
  }
  return ThreadCount();
}

TEST(FrameSocket, LeavesNoThreadBehind) {
  const int before = SettledThreadCount();
  for (uint16_t code : {0, 1000}) {
    // Closed, then let go.
    {
      auto o = Open();
      ASSERT_TRUE(o.fs->SendFrame(ToBytes("a")).has_value());
      ASSERT_TRUE(o.conn->Read().has_value());
      o.fs->Close(code);
    }
    // Let go while open: the destructor ends the connection.
    {
      auto o = Open();
      o.fs.reset();
    }
  }
  // Ended by the service, then let go.
  {
    auto o = Open();
    std::atomic<bool> ended{false};
    o.fs->SetOnDisconnect([&](const base::Context&, bool) { ended = true; });
    o.conn->Drop();
    ASSERT_TRUE(testkit::Eventually([&] { return ended.load(); }));
    o.fs.reset();
  }
  // The servers' threads end with them; only the sockets' threads would stay.
  EXPECT_TRUE(testkit::Eventually([&] { return ThreadCount() <= before; })) << ThreadCount() << " vs " << before;
}

TEST(FrameSocket, ReleasedInsideItsOwnDisconnectReport) {
  // The contract forbids it, but a handler that drops the last reference on the io thread must not crash the process
  // or leave the thread running.
  const int before = SettledThreadCount();
  {
    testkit::WsServer server({false, 0});
    auto fs = FrameSocket::New(log::Noop());
    fs->URL = server.URL();
    ASSERT_TRUE(fs->Connect(base::Context::Background()).has_value());
    auto conn = server.Accept();
    ASSERT_NE(conn, nullptr);
    std::mutex mu;
    std::shared_ptr<FrameSocket> held = fs;  // guarded by mu
    std::atomic<bool> released{false};
    fs->SetOnDisconnect([&](const base::Context&, bool) {
      std::shared_ptr<FrameSocket> last;
      {
        std::lock_guard g(mu);
        last = std::move(held);
      }
      last.reset();
      released = true;
    });
    fs.reset();
    conn->Drop();
    ASSERT_TRUE(testkit::Eventually([&] { return released.load(); }));
  }
  EXPECT_TRUE(testkit::Eventually([&] { return ThreadCount() <= before; })) << ThreadCount() << " vs " << before;
}

// Decrypts what the service got from a Noise socket whose write key is `wk`, frame by frame in counter order.
std::vector<Bytes> OpenAll(testkit::ServerConn& conn, ByteView wk, size_t frames) {
  std::vector<Bytes> out;
  bool first = true;
  while (out.size() < frames) {
    auto msg = conn.Read();
    if (!msg) break;
    size_t at = 0;
    if (first) {
      EXPECT_EQ(Hex(ByteView(msg->data).first(4)), "57410603");
      at = 4;
      first = false;
    }
    while (at + 3 <= msg->data.size()) {
      size_t len = size_t{msg->data[at]} << 16 | size_t{msg->data[at + 1]} << 8 | msg->data[at + 2];
      Bytes ct(msg->data.begin() + at + 3, msg->data.begin() + at + 3 + len);
      auto pt = gcmutil::Decrypt(wk, GenerateIV(static_cast<uint32_t>(out.size())), ct, {});
      EXPECT_TRUE(pt.has_value()) << "frame " << out.size() << " out of counter order";
      out.push_back(pt ? *pt : Bytes{});
      at += 3 + len;
    }
  }
  return out;
}

TEST(NoiseSocket, ConcurrentSendersLeaveInCounterOrder) {
  auto o = Open();
  Bytes wk(32, 1), rk(32, 2);
  auto ns = NoiseSocket::New(o.fs, gcmutil::Prepare(wk).value(), gcmutil::Prepare(rk).value(),
                             [](const base::Context&, Bytes) {}, nullptr);
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes vary so that some frames take several writes.
        Bytes frame = ToBytes(std::to_string(t) + ":" + std::to_string(i) + ":");
        frame.resize(frame.size() + static_cast<size_t>((t * 7919 + i * 104729) % 70000), 0x5a);
        EXPECT_TRUE(ns->SendFrame(base::Context::Background(), frame).has_value());
      }
    });
  }
  auto frames = OpenAll(*o.conn, wk, kThreads * kEach);
  for (auto& s : senders) s.join();
  ASSERT_EQ(frames.size(), size_t{kThreads * kEach});
  // Every sender's frames arrive, each sender's in the order it sent them.
  std::vector<int> next(kThreads, 0);
  for (const auto& f : frames) {
    auto text = AsText(f);
    int t = std::stoi(std::string(text.substr(0, text.find(':'))));
    int i = std::stoi(std::string(text.substr(text.find(':') + 1)));
    ASSERT_EQ(i, next[t]) << "sender " << t;
    ++next[t];
  }
}

TEST(NoiseSocket, AFrameHandlerMaySendOnTheIoThread) {
  auto o = Open();
  Bytes wk(32, 1), rk(32, 2);
  std::shared_ptr<NoiseSocket> ns;
  std::mutex mu;  // guards ns while the handler may read it
  std::atomic<bool> answered{false};
  {
    std::lock_guard g(mu);
    ns = NoiseSocket::New(o.fs, gcmutil::Prepare(wk).value(), gcmutil::Prepare(rk).value(),
                          [&](const base::Context& ctx, Bytes b) {
                            std::shared_ptr<NoiseSocket> self;
                            {
                              std::lock_guard h(mu);
                              self = ns;
                            }
                            b.insert(b.begin(), 'r');
                            answered = self->SendFrame(ctx, b).has_value();
                          },
                          nullptr);
  }
  Bytes ct = gcmutil::Encrypt(rk, GenerateIV(0), ToBytes("ping"), {}).value();
  ASSERT_TRUE(o.conn->Write(Framed(ct)));
  auto frames = OpenAll(*o.conn, wk, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], ToBytes("rping"));
  EXPECT_TRUE(testkit::Eventually([&] { return answered.load(); }));
  ns->Stop(true, false);
}

}  // namespace
}  // namespace pellix::socket
