// Pairing: the phone-code key derivation (PBKDF2-HMAC-SHA256, 2^17 rounds) beside OpenSSL's PKCS5_PBKDF2_HMAC with
// the same parameters, and QR pairing end to end on loopback: from the first code on the QR channel to the client's
// Connected event after the 515 reconnect (its first login, with the first pre-key upload, done), with the scripted
// phone answering at once.
//
// `--ratios` prints one line per row instead: ratio <name> <ours> <peer> <ratio> <goal>. The derivation row is
// derivations per second (ratio ours / OpenSSL); the pairing rows are milliseconds (p50 and p99 over 20 pairings)
// beside a limit, ratio limit / ours.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pellix/client.h"
#include "pellix/pair/link_code.h"
#include "pellix/testing/service_override.h"
#include "pellix/types/servers.h"
#include "pellix/util/log/stdout.h"
#include "testkit/pellix/scripted_phone.h"
#include "testkit/pellix/scripted_service.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "bench/pellix_bench_store.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

const std::string kCode = "2ABCDEFG";
const Bytes kSalt(32, 0x5a);

Bytes OpenSSLKey() {
  Bytes key(32);
  PKCS5_PBKDF2_HMAC(kCode.data(), static_cast<int>(kCode.size()), kSalt.data(), static_cast<int>(kSalt.size()),
                    pair::LinkCodeIterations, EVP_sha256(), 32, key.data());
  return key;
}

void BM_LinkCodeKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pair::LinkCodeKey(kCode, kSalt));
}
BENCHMARK(BM_LinkCodeKey)->Unit(benchmark::kMillisecond);

void BM_OpenSSLPBKDF2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpenSSLKey());
}
BENCHMARK(BM_OpenSSLPBKDF2)->Unit(benchmark::kMillisecond);

// One QR pairing of a fresh device against a fresh service; the time from the first code to the logged-in
// reconnect, or nullopt when something failed.
std::optional<double> PairOnce() {
  bench::PellixBenchStore storage("pellix-pair-bench");
  std::optional<double> ms;
  {
    testkit::ScriptedService service;
    testkit::ScriptedPhone phone(types::NewJID("15550007777", types::DefaultUserServer),
                                 types::NewJID("81234567890", types::HiddenUserServer));
    service.SetOnLogin(testkit::ScriptedPhone::PairingLogin(
        {"2@ref-1", "2@ref-2", "2@ref-3", "2@ref-4", "2@ref-5", "2@ref-6"}, phone.LID()));
    auto c = Client::NewClient(storage.container()->NewDevice(),
                               std::getenv("PAIR_BENCH_LOG") ? log::Stdout("pellix", "DEBUG", false) : nullptr);
    testing::SetService(*c, service.Endpoint());
    // Connected comes once the login's own work (the first pre-key upload) is done: the device is ready.
    base::Chan<std::monostate> connected(1);
    c->AddEventHandler([connected](const events::Event& e) {
      if (e.Is<events::Connected>()) connected.TrySend({});
    });
    auto qr = c->GetQRChannel(base::Context::Background());
    if (qr && c->Connect()) {
      auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(10));
      auto first = qr->Recv(ctx);
      cancel();
      if (first && *first) {
        const auto start = Clock::now();
        auto text = testkit::ScriptedPhone::ReadQR((*first)->Code);
        auto answer = text ? phone.SendPairSuccess(service, *text) : std::nullopt;
        if (answer && phone.CheckConfirmation(*answer, text->identity_pub).ok &&
            phone.EndStreamAndCheckLogin(service, 1, phone.DeviceJID(7)).empty()) {
          auto [wait, stop] = base::Context::Background().WithTimeout(std::chrono::seconds(30));
          auto r = connected.Recv(wait);
          stop();
          if (r && *r) ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
      }
    }
    c->Disconnect();
  }
  return ms;
}

void BM_QRPairing(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    auto ms = PairOnce();
    if (!ms) {
      state.SkipWithError("pairing failed");
      return;
    }
    samples.push_back(*ms);
    state.SetIterationTime(*ms / 1000);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(BM_QRPairing)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

double PerSecond(const std::function<void()>& fn, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

int PrintRatios() {
  bench::Rounds rounds;
  for (int round = 0; round < 9; ++round) {
    const double o = PerSecond([] { benchmark::DoNotOptimize(pair::LinkCodeKey(kCode, kSalt)); }, 10);
    rounds.Add(o, PerSecond([] { benchmark::DoNotOptimize(OpenSSLKey()); }, 10));
  }
  bench::PrintThroughputRatio("pellix_link_code_key", rounds, 0.90);

  std::vector<double> pairings;
  for (int i = 0; i < 20; ++i) {
    auto ms = PairOnce();
    if (!ms) return 1;
    pairings.push_back(*ms);
  }
  std::sort(pairings.begin(), pairings.end());
  const double p50 = pairings[pairings.size() / 2];
  const double p99 = pairings.back();  // of 20 samples, the 99th percentile is the largest
  constexpr double kLimitP50 = 1000, kLimitP99 = 2000;
  std::printf("ratio pellix_qr_pairing_p50_ms %.1f %.0f %.3f 1\n", p50, kLimitP50, kLimitP50 / p50);
  std::printf("ratio pellix_qr_pairing_p99_ms %.1f %.0f %.3f 1\n", p99, kLimitP99, kLimitP99 / p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, PrintRatios); }
