// Pairing: the phone-code key derivation (PBKDF2-HMAC-SHA256, 2^17 rounds) beside OpenSSL's PKCS5_PBKDF2_HMAC with
// the same parameters, and QR pairing end to end on loopback: from the first code on the QR channel to the client's
// Connected event after the 515 reconnect (its first login, with the first pre-key upload, done), with the scripted
// phone answering at once, beside a floor that does the pairing's required cryptography and store writes plainly in
// one thread (PairingFloor below).
//
// `--ratios` prints one line per row instead: ratio <name> <ours> <peer> <ratio> <goal>. The derivation row is
// derivations per second (ratio ours / OpenSSL); the pairing rows are milliseconds over 20 pairings, each followed
// by one run of the floor: p50 is the median of the pairs' ratios floor / ours, p99 the slowest pairing beside its
// floor. The figures against the old fixed limits (1 s and 2 s) are printed as a plain line.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
  base::TaskGroup endings;  // outlives the client
  std::optional<double> ms;
  {
    testkit::ScriptedService service;
    testkit::ScriptedPhone phone(types::NewJID("15550007777", types::DefaultUserServer),
                                 types::NewJID("81234567890", types::HiddenUserServer));
    service.SetOnLogin(testkit::ScriptedPhone::PairingLogin(
        {"2@ref-1", "2@ref-2", "2@ref-3", "2@ref-4", "2@ref-5", "2@ref-6"}, phone.LID()));
    auto c = Client::NewClient(storage.container()->NewDevice(),
                               std::getenv("PAIR_BENCH_LOG") ? log::Stdout("pellix", "DEBUG", false) : nullptr,
                               endings);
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

// The floor of a QR pairing: the work it cannot skip, done plainly in this thread with OpenSSL and SQLite. Key
// pairs: the device's noise, identity and signed pre-key, and the first upload's pre-keys; signatures: the signed
// pre-key's, the phone's account signature made and checked, the device signature made and checked (Ed25519 in
// place of the curve's own signature scheme, the same cost class); two Noise XX handshakes, both sides (an ephemeral
// key pair each, three Diffie-Hellmans each, an HKDF per mix and four AES-256-GCM payloads); and the store writes,
// the device row and the pre-keys in one transaction on a file with our settings (WAL, the default synchronous
// level) in the same folder as our store. Milliseconds, or a negative value on failure.
class PairingFloor {
 public:
  static double Run() {
    FloorDB db;
    const auto start = Clock::now();
    bool ok = true;
    std::vector<EVP_PKEY*> keys;
    auto x25519 = [&] {
      keys.push_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
      ok = ok && keys.back() != nullptr;
      return keys.back();
    };
    auto ed25519 = [&] {
      keys.push_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      ok = ok && keys.back() != nullptr;
      return keys.back();
    };
    EVP_PKEY* noise = x25519();
    EVP_PKEY* identity = ed25519();
    EVP_PKEY* account = ed25519();  // the phone's
    std::vector<Bytes> pre_keys;
    for (int i = 0; ok && i < InitialPreKeyCount; ++i) pre_keys.push_back(Public(x25519()));
    const Bytes spk = Public(x25519());
    Bytes sig = Sign(identity, spk);
    ok = ok && !sig.empty();
    // The phone signs the device's identity, the device checks it and signs back, the phone checks that.
    const Bytes details(200, 0x42);
    Bytes account_sig = Sign(account, details);
    ok = ok && Verify(account, details, account_sig);
    Bytes device_sig = Sign(identity, details);
    ok = ok && Verify(identity, details, device_sig);
    for (int h = 0; ok && h < 2; ++h) ok = Handshake(noise, x25519(), x25519(), x25519());
    ok = ok && db.Store(pre_keys, Public(noise), spk, sig);
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
  }

 private:
  static Bytes Public(EVP_PKEY* k) {
    Bytes pub(32);
    size_t n = pub.size();
    if (!k || EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1) return {};
    return pub;
  }
  static Bytes Sign(EVP_PKEY* k, const Bytes& msg) {
    Bytes sig(64);
    size_t n = sig.size();
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    const bool ok = EVP_DigestSignInit(c, nullptr, nullptr, nullptr, k) == 1 &&
                    EVP_DigestSign(c, sig.data(), &n, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok ? sig : Bytes{};
  }
  static bool Verify(EVP_PKEY* k, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
                    EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
  }
  static Bytes DH(EVP_PKEY* ours, EVP_PKEY* theirs) {
    Bytes secret(32);
    size_t n = secret.size();
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ours, nullptr);
    const bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, theirs) == 1 &&
                    EVP_PKEY_derive(c, secret.data(), &n) == 1;
    EVP_PKEY_CTX_free(c);
    return ok ? secret : Bytes{};
  }
  // HKDF-SHA256 of the secret under the chaining key, 64 bytes: the next chaining key and a cipher key.
  static Bytes Mix(const Bytes& chain, const Bytes& secret) {
    Bytes out(64);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    const bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(c, chain.data(), static_cast<int>(chain.size())) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(c, secret.data(), static_cast<int>(secret.size())) == 1;
    size_t n = out.size();
    const bool derived = ok && EVP_PKEY_derive(c, out.data(), &n) == 1;
    EVP_PKEY_CTX_free(c);
    return derived ? out : Bytes{};
  }
  static bool Seal(const Bytes& key, size_t size) {
    Bytes in(size, 0x11), out(size + 16), iv(12, 0);
    int len = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_EncryptFinal_ex(c, out.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
  }
  // One XX handshake, both sides: client ephemeral ce and static cs, server ephemeral se and static ss; each side
  // does the three Diffie-Hellmans (ee, es, se) from its own end.
  static bool Handshake(EVP_PKEY* cs, EVP_PKEY* ce, EVP_PKEY* se, EVP_PKEY* ss) {
    Bytes chain(32, 0);
    for (auto [a, b] : {std::pair{ce, se}, std::pair{se, ce}, std::pair{ce, ss}, std::pair{ss, ce}, std::pair{cs, se},
                        std::pair{se, cs}}) {
      Bytes secret = DH(a, b);
      if (secret.empty()) return false;
      Bytes mixed = Mix(chain, secret);
      if (mixed.empty()) return false;
      chain.assign(mixed.begin(), mixed.begin() + 32);
    }
    // The server's certificate and static key, the client's static key and its login payload.
    for (size_t size : {32, 400, 32, 300}) {
      if (!Seal(chain, size)) return false;
    }
    return true;
  }
  // The store file, made and given its tables before the clock starts (ours is made and upgraded before the
  // first code too); only the transaction is timed.
  class FloorDB {
   public:
    FloorDB() {
      if (::mkdtemp(dir_.data()) == nullptr) return;
      ok_ = sqlite3_open((dir_ + "/floor.db").c_str(), &db_) == SQLITE_OK &&
            Exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"
                 "CREATE TABLE device (jid TEXT PRIMARY KEY, noise BLOB, spk BLOB, spk_sig BLOB);"
                 "CREATE TABLE pre_keys (jid TEXT, key_id INTEGER, key BLOB, uploaded INTEGER,"
                 " PRIMARY KEY (jid, key_id));");
    }
    ~FloorDB() {
      sqlite3_close(db_);
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    FloorDB(const FloorDB&) = delete;
    FloorDB& operator=(const FloorDB&) = delete;

    // The device row and the pre-keys, in one transaction.
    bool Store(const std::vector<Bytes>& pre_keys, const Bytes& noise, const Bytes& spk, const Bytes& sig) {
      sqlite3_stmt* put = nullptr;
      bool ok = ok_ && Exec("BEGIN IMMEDIATE") &&
                sqlite3_prepare_v2(db_, "INSERT INTO device VALUES ('15550007777.0:7@s.whatsapp.net', ?, ?, ?)", -1,
                                   &put, nullptr) == SQLITE_OK;
      ok = ok && sqlite3_bind_blob(put, 1, noise.data(), 32, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_blob(put, 2, spk.data(), 32, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_blob(put, 3, sig.data(), 64, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(put) == SQLITE_DONE;
      sqlite3_finalize(put);
      put = nullptr;
      ok = ok && sqlite3_prepare_v2(db_, "INSERT INTO pre_keys VALUES ('15550007777.0:7@s.whatsapp.net', ?, ?, 1)",
                                    -1, &put, nullptr) == SQLITE_OK;
      for (size_t i = 0; ok && i < pre_keys.size(); ++i) {
        ok = sqlite3_bind_int64(put, 1, static_cast<int64_t>(i + 1)) == SQLITE_OK &&
             sqlite3_bind_blob(put, 2, pre_keys[i].data(), 32, SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_step(put) == SQLITE_DONE && sqlite3_reset(put) == SQLITE_OK;
      }
      sqlite3_finalize(put);
      return ok && Exec("COMMIT");
    }

   private:
    bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    std::string dir_ = "/tmp/pellix-pair-floor-XXXXXX";  // beside our store, on the same disk
    sqlite3* db_ = nullptr;
    bool ok_ = false;
  };
};

void BM_QRPairingFloor(benchmark::State& state) {
  for (auto _ : state) {
    const double ms = PairingFloor::Run();
    if (ms < 0) {
      state.SkipWithError("floor failed");
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_QRPairingFloor)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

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

  // Each round pairs once and runs the floor right after it; the rows are the medians of the rounds' ratios (p50)
  // and the ratio at the slowest pairing (p99 of 20 samples), beside the old fixed limits kept as plain lines.
  bench::Rounds pairing;
  std::vector<std::pair<double, double>> samples;
  for (int i = 0; i < 20; ++i) {
    auto ms = PairOnce();
    const double floor = PairingFloor::Run();
    if (!ms || floor < 0) return 1;
    pairing.Add(*ms, floor);
    samples.emplace_back(*ms, floor);
  }
  std::sort(samples.begin(), samples.end());
  const double p50 = samples[samples.size() / 2].first;
  const double p99 = samples.back().first;  // of 20 samples, the 99th percentile is the largest
  constexpr double kLimitP50 = 1000, kLimitP99 = 2000;
  std::printf("qr pairing: p50 %.1f ms (limit %.0f, %.3f), p99 %.1f ms (limit %.0f, %.3f)\n", p50, kLimitP50,
              kLimitP50 / p50, p99, kLimitP99, kLimitP99 / p99);
  bench::PrintLatencyRatio("pellix_qr_pairing_p50_ms", pairing, 0.5);
  bench::PrintLatencyRatio("pellix_qr_pairing_p99_ms", p99, samples.back().second, 0.5);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, PrintRatios); }
