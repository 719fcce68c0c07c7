// The device store's batch session reads and writes (raw, and as a batch of the Signal engine through the session
// cache with real session records), and LID lookups under many readers.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/sqlite/database.h"
#include "pellix/store/sqlstore/container.h"
#include "pellix/store/sqlstore/lid_map.h"
#include "pellix/store/signal_serializer.h"
#include "pellix/store/signal_store.h"
#include "pellix/store/sqlstore/sql_store.h"

namespace {

using namespace pellix;

// Times session writes, session reads, cached session batches and LID lookups against a real
// SQLite file. The constructor here builds what they share: a temporary directory, a container on
// a fresh database, its schema, and a saved device with an identity. Each benchmark creates its
// own instance before its timed loop, so setup and teardown stay out of the figures. The lookup
// benchmark instead keeps one instance in a global for its threads.
struct Store {
  std::string dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;

  Store() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/pellix-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    // Immediate mode takes SQLite's write lock when a transaction begins, not at its first write;
    // a connection that finds the lock held retries for up to 5 seconds.
    base::sqlite::Options options{.journal_mode = "WAL",
                                  .busy_timeout = std::chrono::milliseconds(5000),
                                  .foreign_keys = true,
                                  .begin_mode = base::sqlite::BeginMode::kImmediate};
    auto db = *base::sqlite::Database::Open(dir + "/store.db", options);
    container = *sqlstore::Container::NewWithDB(db, "sqlite3", nullptr);
    (void)container->Upgrade({});
    device = container->NewDevice();
    // Filler bytes stand in for the account's signatures and key; the identity gets them before
    // Save runs.
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_accountsignature(std::string(64, 'a'));
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_devicesignature(std::string(64, 'd'));
    device->UpdateIdentity([&](store::DeviceIdentity& identity) {
      identity.ID = types::NewJID("5511999999999", types::DefaultUserServer);
      identity.Account = account;
    });
    (void)device->Save({});
  }
  // The database is closed before its directory is deleted, since SQLite may still use the WAL
  // files beside it until then.
  ~Store() {
    (void)container->Close();
    std::filesystem::remove_all(dir);
  }
};

// Builds n distinct addresses, from "55119100000:0" upwards, each with a 1500-byte blob. The fill
// byte wraps at 256, so sessions 0 and 256 hold equal bytes under different addresses.
store::SessionMap Sessions(int n) {
  store::SessionMap m;
  for (int i = 0; i < n; ++i) m.emplace("55119" + std::to_string(100000 + i) + ":0", Bytes(1500, uint8_t(i)));
  return m;
}

// Only the first iteration meets an empty store; later ones write the same addresses again, so
// longer runs mostly measure replacement.
void BM_PutManySessions(benchmark::State& state) {
  Store s;
  auto sessions = Sessions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!s.device->Sessions->PutManySessions({}, sessions)) state.SkipWithError("put failed");
  }
  // Counting n items per iteration makes the reported rate sessions per second, comparable across
  // batch sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PutManySessions)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_GetManySessions(benchmark::State& state) {
  Store s;
  auto sessions = Sessions(static_cast<int>(state.range(0)));
  (void)s.device->Sessions->PutManySessions({}, sessions);
  std::vector<std::string> addresses;
  for (const auto& [address, _] : sessions) addresses.push_back(address);
  for (auto _ : state) {
    auto got = s.device->Sessions->GetManySessions({}, addresses);
    if (!got) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetManySessions)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One real session record (in the library's form), made by opening a session with a second device.
Bytes RealSession(Store& s) {
  auto peer = s.container->NewDevice();
  peer->UpdateIdentity([&](store::DeviceIdentity& identity) {
    identity.ID = types::NewJID("5511888888888", types::DefaultUserServer);
    identity.Account = s.device->Identity()->Account;
  });
  (void)peer->Save({});
  auto pre_key = (*peer->PreKeys->GetOrGenPreKeys({}, 1)).front();
  signal::Context ctx;
  // The user matches the peer's identity above and the device is 0; the same address later finds
  // the record that ProcessBundle stored.
  const signal::Address peer_addr{"5511888888888", 0};
  store::SignalStore engine(*s.device, ctx, {});
  (void)signal::ProcessBundle(engine.Store(), peer_addr,
                              {peer->RegistrationID, 0, pre_key, peer->SignedPreKey.KeyID, peer->SignedPreKey.Pub,
                               *peer->SignedPreKey.Signature, peer->IdentityKey.Pub});
  return *s.device->LoadSession({}, peer_addr);
}

// A batch of encryptions' session traffic: prefetch N stored sessions (JSON decoded), replace each in the cache, and
// write them back (JSON encoded) in one transaction.
void BM_SessionCacheBatch(benchmark::State& state) {
  Store s;
  // Built once outside the loop, so key generation and session setup are not timed; every address
  // then reuses this record.
  const Bytes record = RealSession(s);
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> addresses;
  store::SessionMap stored;
  for (int i = 0; i < n; ++i) {
    addresses.push_back("55119" + std::to_string(100000 + i) + ":0");
    // The store is seeded with the JSON form, while StoreSession below takes the record itself.
    stored.emplace(addresses.back(), *store::SignalProtobufSerializer.SessionToJSON(record));
  }
  (void)s.device->Sessions->PutManySessions({}, stored);
  for (auto _ : state) {
    // The returned context ties the three steps together: StoreSession and PutCachedSessions must
    // both get batch->Ctx to work on the prefetched sessions.
    auto batch = s.device->WithCachedSessions({}, addresses);
    if (!batch) state.SkipWithError("prefetch failed");
    for (int i = 0; i < n; ++i) {
      (void)s.device->StoreSession(batch->Ctx, {"55119" + std::to_string(100000 + i), 0}, record);
    }
    if (!s.device->PutCachedSessions(batch->Ctx)) state.SkipWithError("write-back failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SessionCacheBatch)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Cached lookups: every reader hits the map under the shared lock.
std::unique_ptr<Store> lid_store;
// The library holds all threads at the start of the timed loop until each has arrived, so thread 0
// can fill the global store first. The others must not touch it before the loop.
void BM_LIDLookup(benchmark::State& state) {
  if (state.thread_index() == 0) {
    lid_store = std::make_unique<Store>();
    std::vector<store::LIDMapping> pairs;
    for (int i = 0; i < 1000; ++i) {
      pairs.push_back({types::NewJID(std::to_string(900000 + i), types::HiddenUserServer),
                       types::NewJID(std::to_string(551100000 + i), types::DefaultUserServer)});
    }
    (void)lid_store->container->LIDMap()->PutManyLIDMappings({}, pairs);
  }
  // Each thread starts at its own index and steps by 7. As 7 and 1000 share no factor, a thread
  // visits all 1000 numbers before repeating: thread 1 asks for 1, 8, 15 and, after 995, for 2.
  int i = state.thread_index();
  for (auto _ : state) {
    auto lid = lid_store->device->LIDs->GetLIDForPN({}, types::NewJID(std::to_string(551100000 + i % 1000),
                                                                         types::DefaultUserServer));
    benchmark::DoNotOptimize(lid);
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
  // Threads also meet at the end of the loop, so no reader is still using the store when thread 0
  // destroys it.
  if (state.thread_index() == 0) lid_store.reset();
}
BENCHMARK(BM_LIDLookup)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
