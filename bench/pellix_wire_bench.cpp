// The wire path: node encoding and decoding, encrypted frames over a loopback web socket beside OpenSSL's own
// AES-256-GCM on the same buffers, and the connection handshake with a scripted service.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "pellix/binary/codec.h"
#include "pellix/client.h"
#include "pellix/socket/frame_socket.h"
#include "pellix/socket/noise_handshake.h"
#include "pellix/socket/noise_socket.h"
#include "pellix/testing/service_override.h"
#include "testkit/pellix/scripted_service.h"
#include "testkit/ws_server.h"
#include "bench/pellix_bench_store.h"

namespace {

using namespace pellix;
using binary::Node;
using binary::NodeList;

// A message stanza as the service delivers it: addresses, a few attributes and an encrypted payload.
Node TypicalNode() {
  return Node{"message",
              {{"from", types::ParseJID("5511999990000@s.whatsapp.net").value()},
               {"id", std::string("3EB0C431C26A1916E07A")},
               {"type", std::string("text")},
               {"t", std::string("1700000000")},
               {"notify", std::string("Ana")}},
              NodeList{Node{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, Bytes(160, 0x5a)}}};
}

void BM_NodeEncodeTypical(benchmark::State& state) {
  Node n = TypicalNode();
  for (auto _ : state) benchmark::DoNotOptimize(binary::Marshal(n));
}
BENCHMARK(BM_NodeEncodeTypical);

void BM_NodeDecodeTypical(benchmark::State& state) {
  Bytes payload = binary::Marshal(TypicalNode()).value();
  for (auto _ : state) benchmark::DoNotOptimize(binary::Unmarshal(ByteView(payload).subspan(1)));
}
BENCHMARK(BM_NodeDecodeTypical);

Node BigNode() { return Node{"media", {{"type", std::string("image")}}, Bytes(1 << 20, 0x42)}; }

void BM_NodeEncode1MiB(benchmark::State& state) {
  Node n = BigNode();
  for (auto _ : state) benchmark::DoNotOptimize(binary::Marshal(n));
  state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_NodeEncode1MiB);

void BM_NodeDecode1MiB(benchmark::State& state) {
  Bytes payload = binary::Marshal(BigNode()).value();
  for (auto _ : state) benchmark::DoNotOptimize(binary::Unmarshal(ByteView(payload).subspan(1)));
  state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_NodeDecode1MiB);

// Encrypted frames through the Noise socket to a loopback server that reads them; each iteration is one frame
// written; p50/p99 of the per-frame send time are reported as counters (microseconds).
void BM_EncryptedFrameLoopback(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  testkit::WsServer server({false, 0});
  auto fs = socket::FrameSocket::New(log::Noop());
  fs->URL = server.URL();
  if (!fs->Connect(base::Context::Background())) {
    state.SkipWithError("dial failed");
    return;
  }
  auto conn = server.Accept();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)conn->Read(std::chrono::milliseconds(50));
  });
  auto ns = socket::NoiseSocket::New(fs, gcmutil::Prepare(Bytes(32, 1)).value(), gcmutil::Prepare(Bytes(32, 2)).value(),
                                     [](const base::Context&, Bytes) {}, nullptr);
  Bytes payload(size, 0x33);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!ns->SendFrame(base::Context::Background(), payload)) state.SkipWithError("send failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  ns->Stop(true, false);
  stop = true;
  reader.join();
}
BENCHMARK(BM_EncryptedFrameLoopback)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

// OpenSSL's AES-256-GCM alone on the same buffers: the floor under the frame path.
void BM_OpenSSLAes256Gcm(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Bytes key(32, 1), iv(12, 0), in(size, 0x33), out(size + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint32_t counter = 0;
  for (auto _ : state) {
    iv[8] = uint8_t(counter >> 24), iv[9] = uint8_t(counter >> 16), iv[10] = uint8_t(counter >> 8), iv[11] = uint8_t(counter);
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_OpenSSLAes256Gcm)->Arg(1024)->Arg(64 * 1024);

// Our AES-GCM helper on the same buffers, prepared once as the Noise socket holds it.
void BM_GcmHelperSeal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto aead = gcmutil::Prepare(Bytes(32, 1)).value();
  Bytes in(size, 0x33);
  uint32_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(aead.Seal(socket::GenerateIV(counter++), in, {}));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_GcmHelperSeal)->Arg(1024)->Arg(64 * 1024);

// Dial, Noise handshake with the certificate check, and the service's login answer.
void BM_HandshakeLatency(benchmark::State& state) {
  bench::PellixBenchStore storage("pellix-wire-bench");
  auto device = storage.container()->NewDevice();
  testkit::ScriptedService service;
  base::TaskGroup endings;  // outlives the clients
  for (auto _ : state) {
    auto c = Client::NewClient(device, nullptr, endings);
    testing::SetService(*c, service.Endpoint());
    c->EnableAutoReconnect = false;
    if (!c->Connect()) state.SkipWithError("connect failed");
    state.PauseTiming();
    c->Disconnect();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandshakeLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
