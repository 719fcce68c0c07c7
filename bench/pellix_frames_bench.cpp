// Encrypted frames over a loopback web socket, in both directions, each beside a bare Boost.Beast web socket that
// does the same AES-256-GCM work per frame in the same run.
//
// Outgoing: the client's NoiseSocket::SendFrame against the bare client's seal + write, both to the same kind of
// service that only reads. Incoming: the service sends sealed frames (sealed before the clock starts) to a Noise
// socket whose frame handler does nothing, against a bare client that reads and opens them. frames/s counts frames
// that reached the other end; p50/p99 are the per-frame send time (outgoing) or the time from the service's write to
// the receiver's handler (incoming), in microseconds.
//
// `--ratios` prints one line per row instead: ratio <name> <ours> <peer> <ours/peer> <goal>.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pellix/socket/frame_socket.h"
#include "pellix/socket/noise_handshake.h"
#include "pellix/socket/noise_socket.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using pellix::Bytes;

constexpr uint8_t kKeyByte = 7;
// How far the service may run ahead of the receiver when it sends: a few frames in flight, so that the latency
// measures delivery rather than a full socket buffer.
constexpr uint32_t kWindow = 8;

// AES-256-GCM with a 12-byte nonce holding the counter, as the Noise socket frames are sealed; prepared once.
class Gcm {
 public:
  Gcm() : ctx_(EVP_CIPHER_CTX_new()) {
    Bytes key(32, kKeyByte);
    EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, -1);
  }
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Seals `n` bytes of `in` to `out` (n + 16 bytes).
  void Seal(uint32_t counter, const uint8_t* in, size_t n, uint8_t* out) {
    auto iv = pellix::socket::GenerateIV(counter);
    int len = 0;
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx_, out + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out + n);
  }
  // Opens `n` sealed bytes in place; false when the tag does not verify.
  bool Open(uint32_t counter, uint8_t* data, size_t n) {
    if (n < 16) return false;
    auto iv = pellix::socket::GenerateIV(counter);
    int len = 0;
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(ctx_, data, &len, data, static_cast<int>(n - 16));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, data + n - 16);
    return EVP_DecryptFinal_ex(ctx_, data + n - 16, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// When the service wrote each frame, in steady-clock ticks.
using Stamps = std::unique_ptr<std::atomic<int64_t>[]>;

struct Figures {
  double frames_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  bool ok = true;
};

Figures Summarise(std::vector<double>& micros, size_t frames, Clock::duration elapsed) {
  Figures f;
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    f.p50_us = micros[micros.size() / 2];
    f.p99_us = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  f.frames_per_s = double(frames) / std::chrono::duration<double>(elapsed).count();
  return f;
}

// The service: accepts one web socket on 127.0.0.1 and either reads `frames` frames (counting them as they come) or
// sends `frames` pre-sealed frames, never more than kWindow ahead of what the receiver reported.
class Service {
 public:
  Service() : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  ~Service() {
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/chat"; }

  void StartReading(size_t frames) {
    thread_ = std::thread([this, frames] {
      auto ws = Accept();
      if (!ws) return;
      beast::flat_buffer buffer;
      size_t got = 0;
      bool first = true;
      while (got < frames) {
        beast::error_code ec;
        buffer.clear();
        ws->read(buffer, ec);
        if (ec) break;
        // Each message holds whole frames: a 3-byte length and the frame, the first message with the header.
        auto* p = static_cast<const uint8_t*>(buffer.data().data());
        size_t n = buffer.size(), at = first ? 4 : 0;
        first = false;
        while (at + 3 <= n) {
          size_t len = size_t{p[at]} << 16 | size_t{p[at + 1]} << 8 | p[at + 2];
          at += 3 + len;
          ++got;
        }
        read_.store(static_cast<uint32_t>(got), std::memory_order_release);
        if (got == frames) read_.notify_all();
      }
      read_.store(static_cast<uint32_t>(frames), std::memory_order_release);
      read_.notify_all();
      beast::error_code ec;
      ws->close(websocket::close_code::normal, ec);
    });
  }

  void WaitRead(uint32_t frames) {
    for (uint32_t v = read_.load(); v < frames; v = read_.load()) read_.wait(v);
  }

  // Seals `frames` frames of `size` bytes now, sends them once a client connects.
  void StartSending(size_t frames, size_t size, const std::atomic<uint32_t>& received, Stamps& sent_at) {
    outgoing_.resize(frames);
    Gcm gcm;
    Bytes plain(size, 0x33);
    for (size_t i = 0; i < frames; ++i) {
      outgoing_[i].resize(3 + size + 16);
      outgoing_[i][0] = uint8_t((size + 16) >> 16), outgoing_[i][1] = uint8_t((size + 16) >> 8), outgoing_[i][2] = uint8_t(size + 16);
      gcm.Seal(static_cast<uint32_t>(i), plain.data(), size, outgoing_[i].data() + 3);
    }
    sent_at = std::make_unique<std::atomic<int64_t>[]>(frames);
    thread_ = std::thread([this, frames, &received, &sent_at] {
      auto ws = Accept();
      if (!ws) return;
      for (size_t i = 0; i < frames; ++i) {
        for (uint32_t r = received.load(std::memory_order_acquire); i >= r + kWindow; r = received.load(std::memory_order_acquire)) {
          received.wait(r);
        }
        sent_at[i].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        beast::error_code ec;
        ws->write(asio::buffer(outgoing_[i]), ec);
        if (ec) return;
      }
      // Wait for the client to end the connection.
      beast::flat_buffer buffer;
      beast::error_code ec;
      while (!ec) ws->read(buffer, ec);
    });
  }

 private:
  std::unique_ptr<websocket::stream<tcp::socket>> Accept() {
    beast::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return nullptr;
    sock.set_option(tcp::no_delay(true));
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
    ws->read_message_max(16u << 20);
    ws->accept(ec);
    if (ec) return nullptr;
    ws->binary(true);
    return ws;
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<uint32_t> read_{0};
  std::vector<Bytes> outgoing_;
};

// The bare client: a Beast web socket on the caller's thread.
std::unique_ptr<websocket::stream<tcp::socket>> BareDial(asio::io_context& ioc, const Service& service) {
  auto url = service.URL();
  auto port = url.substr(std::strlen("ws://127.0.0.1:"));
  port = port.substr(0, port.find('/'));
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(std::stoi(port))), ec);
  if (ec) return nullptr;
  sock.set_option(tcp::no_delay(true));
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
  ws->read_message_max(16u << 20);
  ws->handshake("127.0.0.1", "/ws/chat", ec);
  if (ec) return nullptr;
  ws->binary(true);
  return ws;
}

std::shared_ptr<pellix::socket::FrameSocket> OurDial(const Service& service) {
  auto fs = pellix::socket::FrameSocket::New(pellix::log::Noop());
  fs->URL = service.URL();
  if (!fs->Connect(base::Context::Background())) return nullptr;
  return fs;
}

pellix::gcmutil::AEAD Key() { return pellix::gcmutil::Prepare(Bytes(32, kKeyByte)).value(); }

Figures OursOutgoing(size_t frames, size_t size) {
  Service service;
  service.StartReading(frames);
  auto fs = OurDial(service);
  if (!fs) return {.ok = false};
  auto ns = pellix::socket::NoiseSocket::New(fs, Key(), Key(), [](const base::Context&, Bytes) {}, nullptr);
  Bytes payload(size, 0x33);
  std::vector<double> micros;
  micros.reserve(frames);
  bool ok = true;
  auto start = Clock::now();
  for (size_t i = 0; i < frames && ok; ++i) {
    auto t0 = Clock::now();
    ok = ns->SendFrame(base::Context::Background(), payload).has_value();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  service.WaitRead(static_cast<uint32_t>(frames));
  auto elapsed = Clock::now() - start;
  ns->Stop(true, false);
  auto f = Summarise(micros, frames, elapsed);
  f.ok = ok;
  return f;
}

Figures BareOutgoing(size_t frames, size_t size) {
  Service service;
  service.StartReading(frames);
  asio::io_context ioc;
  auto ws = BareDial(ioc, service);
  if (!ws) return {.ok = false};
  Gcm gcm;
  Bytes payload(size, 0x33);
  std::vector<double> micros;
  micros.reserve(frames);
  bool ok = true;
  auto start = Clock::now();
  for (size_t i = 0; i < frames && ok; ++i) {
    auto t0 = Clock::now();
    // The same shape as ours: header before the first frame, a 3-byte length, the sealed frame, one message.
    size_t head = i == 0 ? 7 : 3;
    Bytes message(head + size + 16);
    if (i == 0) std::copy(pellix::socket::WAConnHeader.begin(), pellix::socket::WAConnHeader.end(), message.begin());
    message[head - 3] = uint8_t((size + 16) >> 16), message[head - 2] = uint8_t((size + 16) >> 8), message[head - 1] = uint8_t(size + 16);
    gcm.Seal(static_cast<uint32_t>(i), payload.data(), size, message.data() + head);
    beast::error_code ec;
    ws->write(asio::buffer(message), ec);
    ok = !ec;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  service.WaitRead(static_cast<uint32_t>(frames));
  auto elapsed = Clock::now() - start;
  beast::error_code ec;
  ws->close(websocket::close_code::normal, ec);
  auto f = Summarise(micros, frames, elapsed);
  f.ok = ok;
  return f;
}

struct Arrivals {
  std::atomic<uint32_t> received{0};
  Stamps sent_at;
  std::vector<double> micros;
  void Got() {
    uint32_t n = received.load(std::memory_order_relaxed);
    auto sent = Clock::time_point(Clock::duration(sent_at[n].load(std::memory_order_relaxed)));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    received.store(n + 1, std::memory_order_release);
    received.notify_all();
  }
  void WaitFor(uint32_t frames) {
    for (uint32_t v = received.load(); v < frames; v = received.load()) received.wait(v);
  }
};

Figures OursIncoming(size_t frames, size_t size) {
  Service service;
  Arrivals arrivals;
  arrivals.micros.reserve(frames);
  service.StartSending(frames, size, arrivals.received, arrivals.sent_at);
  auto start = Clock::now();
  auto fs = OurDial(service);
  if (!fs) return {.ok = false};
  std::atomic<bool> bad{false};
  auto ns = pellix::socket::NoiseSocket::New(fs, Key(), Key(),
                                             [&](const base::Context&, Bytes plain) {
                                               if (plain.size() != size) bad = true;
                                               arrivals.Got();
                                             },
                                             nullptr);
  start = Clock::now();
  arrivals.WaitFor(static_cast<uint32_t>(frames));
  auto elapsed = Clock::now() - start;
  ns->Stop(true, false);
  auto f = Summarise(arrivals.micros, frames, elapsed);
  f.ok = !bad;
  return f;
}

Figures BareIncoming(size_t frames, size_t size) {
  Service service;
  Arrivals arrivals;
  arrivals.micros.reserve(frames);
  service.StartSending(frames, size, arrivals.received, arrivals.sent_at);
  asio::io_context ioc;
  auto ws = BareDial(ioc, service);
  if (!ws) return {.ok = false};
  Gcm gcm;
  beast::flat_buffer buffer;
  bool ok = true;
  uint32_t counter = 0;
  auto start = Clock::now();
  while (counter < frames && ok) {
    beast::error_code ec;
    buffer.clear();
    ws->read(buffer, ec);
    if (ec) break;
    auto* p = static_cast<uint8_t*>(buffer.data().data());
    size_t n = buffer.size(), at = 0;
    while (at + 3 <= n) {
      size_t len = size_t{p[at]} << 16 | size_t{p[at + 1]} << 8 | p[at + 2];
      ok = ok && gcm.Open(counter++, p + at + 3, len);
      // Handed on as the client's handler gets it: the plaintext in a buffer of its own.
      Bytes plain(p + at + 3, p + at + 3 + len - 16);
      benchmark::DoNotOptimize(plain.data());
      arrivals.Got();
      at += 3 + len;
    }
  }
  auto elapsed = Clock::now() - start;
  beast::error_code ec;
  ws->close(websocket::close_code::normal, ec);
  auto f = Summarise(arrivals.micros, frames, elapsed);
  f.ok = ok && counter == frames;
  return f;
}

size_t FramesFor(size_t size) { return size <= 1024 ? 10000 : 1000; }

void Report(benchmark::State& state, const Figures& f) {
  if (!f.ok) state.SkipWithError("frames failed");
  state.counters["frames_per_s"] = f.frames_per_s;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
}

template <Figures (*Run)(size_t, size_t)>
void BM_Frames(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t frames = FramesFor(size);
  for (auto _ : state) {
    auto f = Run(frames, size);
    state.SetIterationTime(double(frames) / f.frames_per_s);
    Report(state, f);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frames));
}

BENCHMARK_TEMPLATE(BM_Frames, OursOutgoing)->Name("Outgoing/Noise")->Arg(1024)->Arg(64 * 1024)->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Frames, BareOutgoing)->Name("Outgoing/BareBeast")->Arg(1024)->Arg(64 * 1024)->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Frames, OursIncoming)->Name("Incoming/Noise")->Arg(1024)->Arg(64 * 1024)->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Frames, BareIncoming)->Name("Incoming/BareBeast")->Arg(1024)->Arg(64 * 1024)->UseManualTime()->Iterations(3);

// Median frames/s of a few alternating rounds, so that both sides see the same load on the machine.
int PrintRatios() {
  struct Row {
    const char* name;
    Figures (*ours)(size_t, size_t);
    Figures (*peer)(size_t, size_t);
    size_t size;
  };
  const Row rows[] = {
      {"pellix_frames_out_1k", OursOutgoing, BareOutgoing, 1024},
      {"pellix_frames_out_64k", OursOutgoing, BareOutgoing, 64 * 1024},
      {"pellix_frames_in_1k", OursIncoming, BareIncoming, 1024},
      {"pellix_frames_in_64k", OursIncoming, BareIncoming, 64 * 1024},
  };
  int failed = 0;
  for (const auto& row : rows) {
    bench::Rounds rounds;
    for (int round = 0; round < 7; ++round) {
      auto a = row.ours(FramesFor(row.size), row.size);
      auto b = row.peer(FramesFor(row.size), row.size);
      if (!a.ok || !b.ok) ++failed;
      rounds.Add(a.frames_per_s, b.frames_per_s);
    }
    bench::PrintThroughputRatio(row.name, rounds, 0.5);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, PrintRatios); }
