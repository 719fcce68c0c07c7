// Device lists: cache hits from one and from sixteen threads (readers must not queue behind each other), and a
// user-sync query for 1,000 users against the scripted service beside the encoding and decoding of the same nodes.
// `--ratios` prints one line per row instead: ratio <name> <ours> <peer> <ours/peer> <goal>.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pellix/binary/codec.h"
#include "pellix/client.h"
#include "pellix/testing/service_override.h"
#include "pellix/tests/internals.h"
#include "pellix/usync/device_lists.h"
#include "pellix/usync/users.h"
#include "testkit/pellix/scripted_service.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "bench/pellix_bench_store.h"

namespace {

using namespace pellix;
using binary::Node;
using binary::NodeList;
using Clock = std::chrono::steady_clock;

types::JID User(int i) { return types::NewJID(std::to_string(5511900000000 + i), types::DefaultUserServer); }

// A logged-in client against a scripted service whose directory lists two devices for each of 1,000 users.
class Setup {
 public:
  Setup() {
    auto device = storage_.PairedDevice(types::JID{"15550001", 0, 3, 0, std::string(types::DefaultUserServer)});
    service_.SetServerPreKeyCount(WantedPreKeyCount);
    for (int i = 0; i < 1000; ++i) {
      types::JID d = User(i);
      service_.Directory().AddDevice(d);
      d.Device = 4;
      service_.Directory().AddDevice(d);
    }
    client_ = Client::NewClient(device, nullptr, endings_);
    testing::SetService(*client_, service_.Endpoint());
    client_->EnableAutoReconnect = false;
    ok_ = client_->Connect().has_value() && client_->WaitForConnection(std::chrono::seconds(30));
    // Warm the cache for the hit benchmarks.
    ok_ = ok_ && client_->GetUserDevices(ctx_, {User(0)}).has_value();
  }
  ~Setup() { client_->Disconnect(); }

  bool ok() const { return ok_; }
  Client& client() { return *client_; }
  usync::Users& users() { return testing::Internals(*client_).users(); }
  testkit::ScriptedService& service() { return service_; }

 private:
  // Declared first, so that it goes last: the client below uses the store.
  bench::PellixBenchStore storage_{"pellix-usync-bench"};
  base::Context ctx_ = base::Context::Background();
  testkit::ScriptedService service_;
  base::TaskGroup endings_;  // outlives the client
  std::shared_ptr<Client> client_;
  bool ok_ = false;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// Cache hits per second from `threads` threads calling at once for `calls` calls each.
double CacheHits(int threads, int calls) {
  auto& s = Shared();
  const auto ctx = base::Context::Background();
  const std::vector<types::JID> who{User(0)};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(s.client().GetUserDevices(ctx, who));
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return threads * calls / secs;
}

void BM_DeviceCacheHits(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok()) {
    state.SkipWithError("client did not log in");
    return;
  }
  const auto ctx = base::Context::Background();
  const std::vector<types::JID> who{User(0)};
  for (auto _ : state) benchmark::DoNotOptimize(s.client().GetUserDevices(ctx, who));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceCacheHits)->Threads(1)->Threads(16)->UseRealTime();

const std::vector<types::JID>& Thousand() {
  static const std::vector<types::JID> users = [] {
    std::vector<types::JID> out;
    for (int i = 0; i < 1000; ++i) out.push_back(User(i));
    return out;
  }();
  return users;
}

NodeList DevicesQuery() { return NodeList{Node{"devices", {{"version", std::string("2")}}, {}}}; }

// One query for 1,000 users through the client and the scripted service, with the device lists read.
size_t QueryThousand() {
  auto list = Shared().users().usync(base::Context::Background(), Thousand(), "query", "message", DevicesQuery());
  if (!list) return 0;
  size_t devices = 0;
  for (const auto& u : list->GetChildren())
    devices += usync::parseDeviceList(u.AttrGetter().JID("jid"), u.GetChildByTag({"devices"})).size();
  return devices;
}

// The same request and answer nodes, only encoded and decoded, with the device lists read.
size_t CodecThousand() {
  static const auto nodes = [] {
    NodeList users;
    for (const auto& u : Thousand()) users.push_back(Node{"user", {{"jid", u}}, {}});
    Node usync{"usync",
               {{"sid", std::string("1.2-3")}, {"mode", std::string("query")}, {"last", std::string("true")},
                {"index", std::string("0")}, {"context", std::string("message")}},
               NodeList{Node{"query", {}, DevicesQuery()}, Node{"list", {}, std::move(users)}}};
    Node request{"iq", {{"id", std::string("1.2-4")}, {"xmlns", std::string("usync")}, {"type", std::string("get")},
                        {"to", types::ServerJID}}, NodeList{usync}};
    Node answer = testkit::ScriptedService::Result(request, NodeList{Shared().service().Directory().Answer(usync)});
    return std::pair{request, answer};
  }();
  size_t devices = 0;
  for (const Node* n : {&nodes.first, &nodes.second}) {
    auto bytes = binary::Marshal(*n);
    if (!bytes) return 0;
    auto decoded = binary::Unmarshal(ByteView(*bytes).subspan(1));
    if (!decoded) return 0;
    if (n == &nodes.second) {
      for (const auto& u : decoded->node.GetChildByTag({"usync", "list"}).GetChildren())
        devices += usync::parseDeviceList(u.AttrGetter().JID("jid"), u.GetChildByTag({"devices"})).size();
    }
  }
  return devices;
}

void BM_UsyncThousand(benchmark::State& state) {
  if (!Shared().ok()) {
    state.SkipWithError("client did not log in");
    return;
  }
  for (auto _ : state)
    if (QueryThousand() != 2000) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_UsyncThousand)->Unit(benchmark::kMillisecond);

void BM_CodecThousand(benchmark::State& state) {
  for (auto _ : state)
    if (CodecThousand() != 2000) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_CodecThousand)->Unit(benchmark::kMillisecond);

// Operations per second of fn, over about a third of a second.
template <class F>
double Rate(F fn) {
  int n = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(300)) {
    fn();
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Lookups per second on `threads` threads at once, each in a table of its own: the work of a cache hit (hash the
// user, find its entry, copy its devices into a fresh list) with nothing shared, which tells how far this machine
// scales such work at this moment. The cache hits are held to that: what they lose beyond it is their sharing's cost.
double PlainLookups(int threads, int calls) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::unordered_map<types::JID, std::vector<types::JID>, types::JIDHash> table;
      types::JID second = User(0);
      second.Device = 4;
      table.emplace(User(0), std::vector<types::JID>{User(0), second});
      const types::JID who = User(0);
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        std::vector<types::JID> out;
        const auto& devices = table.find(who)->second;
        out.insert(out.end(), devices.begin(), devices.end());
        benchmark::DoNotOptimize(out);
      }
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();
  return threads * double(calls) / std::chrono::duration<double>(Clock::now() - start).count();
}

int PrintRatios() {
  if (!Shared().ok()) return 1;
  // Each round times the cache hits and the private lookups on 1 and 16 threads back to back; the row compares how
  // far the two scale.
  bench::Rounds scaling, query;
  for (int round = 0; round < 7; ++round) {
    const double one = CacheHits(1, 400000), sixteen = CacheHits(16, 400000);
    const double plain_one = PlainLookups(1, 400000), plain_sixteen = PlainLookups(16, 400000);
    scaling.Add(sixteen / one, plain_sixteen / plain_one);
    const double q = Rate([] { QueryThousand(); });
    query.Add(q, Rate([] { CodecThousand(); }));
  }
  // The figures the row used to compare against "8 times one thread", kept visible here.
  std::printf("usync cache hits: 16 threads %.2f times one thread, private lookups %.2f times (medians of %zu rounds)\n",
              bench::Median(scaling.ours), bench::Median(scaling.peer), scaling.ours.size());
  bench::PrintThroughputRatio("pellix_usync_cache_hits_16_threads", scaling, 0.8);
  bench::PrintThroughputRatio("pellix_usync_query_1000_users", query, 0.25);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, PrintRatios); }
