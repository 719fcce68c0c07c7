// Sending: the per-device fan-out (encryption, padding, nodes, one session read and one batch write) beside the bare
// Signal encryptions of the same plaintext for the same sessions; the fan-out with fresh bundles fetched from the
// scripted service; whole sends per second with instant acks.
// `--ratios` prints one line per fan-out size instead: ratio <name> <ours> <peer> <ours/peer> <goal>, throughputs in
// devices per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellix/client.h"
#include "pellix/send/padding.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/store/signal_store.h"
#include "pellix/testing/service_override.h"
#include "pellix/tests/internals.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/scripted_service.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "bench/pellix_bench_store.h"

namespace pellix {
namespace {

using Clock = std::chrono::steady_clock;
const types::JID kOwn{"15550001", 0, 3, 0, "s.whatsapp.net"};
const types::JID kOwnLID{"900001", 0, 3, 0, "lid"};

// A logged-in client on its own SQLite file, against a scripted service.
class World {
 public:
  // The store's folder lies under parent (on the disk unless a caller says otherwise).
  explicit World(const std::string& parent = "/tmp") : storage{"pellix-send-bench", parent} {
    service.SetServerPreKeyCount(WantedPreKeyCount);
    client = Client::NewClient(device, nullptr, endings);
    testing::SetService(*client, service.Endpoint());
    ok = client->Connect().has_value() && client->WaitForConnection(std::chrono::seconds(30));
  }
  ~World() { client->Disconnect(); }

  send::Sender& sender() { return testing::Internals(*client).sender(); }
  SignalState& signal() { return testing::Internals(*client).core().signalState(); }

  // n devices with sessions made from bundles of keys made here (their owners never answer).
  std::vector<types::JID> DevicesWithSessions(size_t n) {
    std::vector<types::JID> devices;
    std::vector<signal::Address> addresses;
    std::vector<signal::PreKeyBundle> bundles;
    for (size_t i = 0; i < n; ++i) {
      devices.push_back(types::JID{"7" + std::to_string(100000 + i), 0, 1, 0, "lid"});
      addresses.push_back(store::SignalAddressOf(devices.back()));
      auto identity = keys::NewKeyPair();
      auto spk = identity.CreateSignedPreKey(1);
      bundles.push_back(signal::PreKeyBundle{static_cast<uint32_t>(1000 + i), 1, std::nullopt, spk.KeyID, spk.Pub,
                                             *spk.Signature, identity.Pub});
    }
    auto made = signal().EncryptBatch(ctx, addresses, [&](SignalState::EncryptionBatch& batch) -> base::Status {
      for (size_t i = 0; i < n; ++i) {
        if (auto s = batch.ProcessBundle(addresses[i], bundles[i]); !s) return s;
      }
      return base::Ok();
    });
    if (!made) std::fprintf(stderr, "sessions: %s\n", made.error().Text().c_str());
    return devices;
  }

  // Declared first, so that it goes last: everything below uses the store.
  bench::PellixBenchStore storage;
  base::Context ctx = base::Context::Background();
  testkit::ScriptedService service;
  std::shared_ptr<store::Device> device = storage.PairedDevice(kOwn, kOwnLID);
  base::TaskGroup endings;  // outlives the client
  std::shared_ptr<Client> client;
  bool ok = false;
};

const Bytes kPlaintext = ToBytes(std::string(120, 'x'));

// Seconds for one fan-out to the devices, or a negative value on failure.
double FanOut(World& w, const std::vector<types::JID>& devices) {
  auto start = Clock::now();
  auto r = w.sender().encryptMessageForDevices(w.ctx, devices, "3EB0BENCH", kPlaintext, {}, {});
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) std::fprintf(stderr, "fan-out: %s\n", r.error().Text().c_str());
  if (r && r->toNodes.size() != devices.size()) std::fprintf(stderr, "fan-out: %zu of %zu\n", r->toNodes.size(), devices.size());
  return r && r->toNodes.size() == devices.size() ? s : -1;
}

// Seconds of the bare encryptions alone (inside one batch, its read and write not counted).
double BareEncrypt(World& w, const std::vector<types::JID>& devices) {
  std::vector<signal::Address> addresses;
  for (const auto& d : devices) addresses.push_back(store::SignalAddressOf(d));
  const Bytes padded = send::padMessage(kPlaintext);
  double seconds = -1;
  (void)w.signal().EncryptBatch(w.ctx, addresses, [&](SignalState::EncryptionBatch& batch) -> base::Status {
    auto start = Clock::now();
    for (const auto& a : addresses) {
      auto ct = batch.Encrypt(a, padded);
      if (!ct) return base::Fail(ct.error());
      benchmark::DoNotOptimize(ct->Serialized.data());
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return base::Ok();
  });
  return seconds;
}

// The store work a fan-out cannot skip, done plainly: one transaction that reads the devices' session records and
// writes them back, on an SQLite file of its own beside our store with the same settings (WAL, the default
// synchronous level, a 5 s busy wait, foreign keys), holding the same records.
class FloorStore {
 public:
  FloorStore(const std::string& dir, const std::string& store_file) {
    ok_ = sqlite3_open((dir + "/floor.db").c_str(), &db_) == SQLITE_OK &&
          Exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"
               "CREATE TABLE IF NOT EXISTS sessions (our_jid TEXT, their_id TEXT, session BLOB,"
               " PRIMARY KEY (our_jid, their_id));"
               "DELETE FROM sessions;") &&
          Exec("ATTACH DATABASE '" + store_file + "' AS ours;"
               "INSERT INTO sessions SELECT our_jid, their_id, session FROM ours.pellix_sessions;"
               "DETACH DATABASE ours;") &&
          sqlite3_prepare_v3(db_, "SELECT our_jid, their_id, session FROM sessions", -1, SQLITE_PREPARE_PERSISTENT,
                             &read_, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v3(db_, "INSERT OR REPLACE INTO sessions (our_jid, their_id, session) VALUES (?, ?, ?)", -1,
                             SQLITE_PREPARE_PERSISTENT, &write_, nullptr) == SQLITE_OK;
  }
  ~FloorStore() {
    sqlite3_finalize(read_);
    sqlite3_finalize(write_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }

  // Seconds of the transaction, with `between` (timed apart) run between its reads and its writes, or a negative
  // value on failure.
  double Transaction(size_t expected, const std::function<double()>& between) {
    const auto start = Clock::now();
    if (!Exec("BEGIN IMMEDIATE")) return -1;
    records_.clear();
    while (sqlite3_step(read_) == SQLITE_ROW) {
      auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(read_, col))); };
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(read_, 2));
      records_.push_back({text(0), text(1), Bytes(blob, blob + sqlite3_column_bytes(read_, 2))});
    }
    sqlite3_reset(read_);
    const double reads = std::chrono::duration<double>(Clock::now() - start).count();
    const double middle = between();
    const auto writes = Clock::now();
    for (const auto& r : records_) {
      sqlite3_bind_text(write_, 1, r.ours.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(write_, 2, r.theirs.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_blob(write_, 3, r.session.data(), static_cast<int>(r.session.size()), SQLITE_STATIC);
      if (sqlite3_step(write_) != SQLITE_DONE) return -1;
      sqlite3_reset(write_);
    }
    if (!Exec("COMMIT") || middle < 0 || records_.size() != expected) return -1;
    return reads + middle + std::chrono::duration<double>(Clock::now() - writes).count();
  }

 private:
  struct Record {
    std::string ours, theirs;
    Bytes session;
  };
  bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* write_ = nullptr;
  std::vector<Record> records_;
  bool ok_ = false;
};

void BM_FanOut(benchmark::State& state) {
  World w;
  auto devices = w.DevicesWithSessions(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const double s = FanOut(w, devices);
    if (s < 0) state.SkipWithError("fan-out failed");
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareSignalEncrypt(benchmark::State& state) {
  World w;
  auto devices = w.DevicesWithSessions(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const double s = BareEncrypt(w, devices);
    if (s < 0) state.SkipWithError("encryption failed");
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareSignalEncrypt)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Every device without a session: one bundle request to the service, then a new session each.
void BM_FanOutFreshBundles(benchmark::State& state) {
  World w;
  std::vector<types::JID> devices;
  for (int i = 0; i < state.range(0); ++i) {
    types::JID jid{"6" + std::to_string(100000 + i), 0, 1, 0, "lid"};
    auto fake = testkit::FakeDevice::New(jid);
    if (!fake) {
      state.SkipWithError("fake device");
      return;
    }
    w.service.AddDevice(*fake);
    devices.push_back(jid);
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& d : devices) (void)w.signal().DeleteSession(w.ctx, store::SignalAddressOf(d));
    state.ResumeTiming();
    const double s = FanOut(w, devices);
    if (s < 0) state.SkipWithError("fan-out failed");
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOutFreshBundles)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whole sends to a user with two devices (sessions in place), the service acking each at once.
void BM_SendMessage(benchmark::State& state) {
  World w;
  for (uint16_t d : {0, 1}) w.service.Directory().AddDevice(types::JID{"700009", 0, d, 0, "lid"});
  const types::JID to{"700009", 0, 0, 0, "lid"};
  for (uint16_t d : {0, 1}) {
    auto fake = testkit::FakeDevice::New(types::JID{"700009", 0, d, 0, "lid"});
    if (fake) w.service.AddDevice(*fake);
  }
  WAWebProtobufsE2E::Message first;
  first.set_conversation("warm-up");
  (void)w.client->SendMessage(w.ctx, to, first);
  for (auto _ : state) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation("hello");
    auto [resp, err] = w.client->SendMessage(w.ctx, to, m);
    if (!err) state.SkipWithError(err.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Devices/s of our fan-out beside its floor, the bare encryptions inside one plain transaction that reads and writes
// the same session records, in alternating rounds; the row is the median of the rounds' ratios. The bare
// encryptions alone are printed too, as the figure the floor used to be. The stores lie on /dev/shm here: a synced
// commit waits for the disk (a property of the machine, not of our code); BM_FanOut keeps its store on the disk.
int PrintRatios() {
  int failed = 0;
  for (size_t n : {1, 10, 100, 1000}) {
    World w("/dev/shm");
    if (!w.ok) return 1;
    auto devices = w.DevicesWithSessions(n);
    FloorStore floor(w.storage.dir(), w.storage.dir() + "/store.db");
    if (!floor.ok()) return 1;
    const int rounds = n >= 1000 ? 7 : n >= 100 ? 15 : 41;
    bench::Rounds row;
    std::vector<double> bare;
    for (int r = 0; r < rounds; ++r) {
      const double a = FanOut(w, devices);
      double e = -1;
      const double b = floor.Transaction(n, [&] { return e = BareEncrypt(w, devices); });
      if (a < 0 || b < 0) {
        ++failed;
        continue;
      }
      row.Add(double(n) / a, double(n) / b);
      bare.push_back(double(n) / e);
    }
    if (row.empty()) continue;
    std::printf("fan-out to %zu: bare encryptions alone %.0f devices/s\n", n, bench::Median(bare));
    bench::PrintThroughputRatio(("pellix_send_fanout_" + std::to_string(n)).c_str(), row, 0.7);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pellix

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, pellix::PrintRatios); }
