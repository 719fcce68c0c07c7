// Receiving: decryption of "msg" and "skmsg" parts through the client (parse, Signal lock, SQL store, padding) beside
// the bare Signal library decrypting the same messages over the same store; and an offline burst of queued messages
// delivered right after a reconnect, with the time to the last event and the peak thread count.
// `--ratios` prints one line per row instead: ratio <name> <ours> <peer> <ours/peer> <goal>.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "pellix/client.h"
#include "pellix/receive/receiver.h"
#include "pellix/signal_state.h"
#include "pellix/store/signal_store.h"
#include "pellix/testing/service_override.h"
#include "pellix/tests/internals.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/scripted_service.h"
#include "testkit/thread_count.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "bench/pellix_bench_store.h"

namespace pellix {
namespace {

using binary::Node;
using types::JID;
using Clock = std::chrono::steady_clock;

const JID kMe{"15550001", 0, 3, 0, std::string(types::DefaultUserServer)};
const JID kPeer{"15550002", 0, 1, 0, std::string(types::DefaultUserServer)};
const JID kGroup{"120363000000000001", 0, 0, 0, std::string(types::GroupServer)};

std::string Text(int i) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation("message number " + std::to_string(i));
  return m.SerializeAsString();
}

// A client on its own SQLite file with a session to a fake peer in both directions and the peer's sender key.
struct Rig {
  Rig() {
    client = Client::NewClient(device, nullptr, endings);
    peer = *testkit::FakeDevice::New(kPeer);
    // Peer -> client opens the session; the client's answer takes the peer out of its pre-key state, so that what
    // it sends from then on are plain "msg" parts.
    auto one_time = *device->PreKeys->GenOnePreKey(ctx);
    (void)peer->StartSession(kMe, testkit::BundleOf(*device, kMe.Device, one_time));
    auto first = *peer->Encrypt(kMe, AsBytes(Text(0)));
    auto opened = receiver().decryptDM(ctx, first, kPeer, types::JID{}, true, base::Time::Now());
    if (!opened) std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    Bytes answer;
    const auto addr = store::SignalAddressOf(kPeer);
    (void)signal().EncryptBatch(ctx, {addr}, [&](SignalState::EncryptionBatch& b) -> base::Status {
      auto c = b.Encrypt(addr, testkit::Pad(AsBytes(Text(0)), 1));
      if (!c) return base::Fail(c.error());
      answer = c->Serialized;
      return base::Ok();
    });
    (void)peer->Decrypt(kMe, Node{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, answer});
    auto distribution = *peer->SenderKeyDistribution(kGroup);
    receiver().handleSenderKeyDistributionMessage(ctx, kGroup, kPeer, ToString(distribution));
  }
  receive::Receiver& receiver() { return testing::Internals(*client).receiver(); }
  SignalState& signal() { return testing::Internals(*client).core().signalState(); }

  // Declared first, so that it goes last: everything below uses the store.
  bench::PellixBenchStore storage{"pellix-recv-bench"};
  base::Context ctx = base::Context::Background();
  std::shared_ptr<store::Device> device = storage.PairedDevice(kMe);
  base::TaskGroup endings;  // outlives the client
  std::shared_ptr<Client> client;
  std::shared_ptr<testkit::FakeDevice> peer;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

constexpr int kMessages = 300;

// The same messages for both sides: the receiving state is put back before each run.
struct Batch {
  std::vector<Node> enc;
  Bytes state;
  bool group = false;
};

Batch MakeBatch(Rig& rig, bool group) {
  Batch b;
  b.group = group;
  const auto addr = store::SignalAddressOf(kPeer);
  b.state = group ? *rig.device->LoadSenderKey(rig.ctx, kGroup.String(), addr) : *rig.device->LoadSession(rig.ctx, addr);
  for (int i = 0; i < kMessages; ++i) {
    if (group) {
      auto m = *rig.peer->GroupMessage(kGroup, AsBytes(Text(i)), "G" + std::to_string(i));
      b.enc.push_back(m.GetChildByTag({"enc"}));
    } else {
      b.enc.push_back(*rig.peer->Encrypt(kMe, AsBytes(Text(i))));
    }
  }
  return b;
}

void Restore(Rig& rig, const Batch& b) {
  const auto addr = store::SignalAddressOf(kPeer);
  if (b.group) {
    (void)rig.device->StoreSenderKey(rig.ctx, kGroup.String(), addr, b.state);
  } else {
    (void)rig.device->StoreSession(rig.ctx, addr, b.state);
  }
}

// Messages per second.
double Ours(Rig& rig, const Batch& b) {
  Restore(rig, b);
  int ok = 0;
  auto start = Clock::now();
  for (const auto& enc : b.enc) {
    auto r = b.group ? rig.receiver().decryptGroupMsg(rig.ctx, enc, kPeer, types::JID{}, kGroup, base::Time::Now())
                     : rig.receiver().decryptDM(rig.ctx, enc, kPeer, types::JID{}, false, base::Time::Now());
    ok += r.has_value();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok != kMessages) std::fprintf(stderr, "ours: %d of %d decrypted\n", ok, kMessages);
  return kMessages / secs;
}

double Bare(Rig& rig, const Batch& b) {
  Restore(rig, b);
  const auto addr = store::SignalAddressOf(kPeer);
  int ok = 0;
  auto start = Clock::now();
  store::SignalStore s(*rig.device, rig.signal().Context(), rig.ctx);
  for (const auto& enc : b.enc) {
    const auto& bytes = std::get<Bytes>(enc.Content);
    auto r = b.group ? signal::GroupDecrypt(s.Store(), kGroup.String(), addr, bytes)
                     : signal::DecryptMessage(s.Store(), addr, bytes);
    ok += r.has_value();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok != kMessages) std::fprintf(stderr, "bare: %d of %d decrypted\n", ok, kMessages);
  return kMessages / secs;
}

template <bool kGroupMsg, bool kOurs>
void BM_Decrypt(benchmark::State& state) {
  auto& rig = TheRig();
  Batch b = MakeBatch(rig, kGroupMsg);
  for (auto _ : state) {
    double rate = kOurs ? Ours(rig, b) : Bare(rig, b);
    state.SetIterationTime(kMessages / rate);
    state.counters["msgs_per_s"] = rate;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}
BENCHMARK_TEMPLATE(BM_Decrypt, false, true)->Name("DecryptMsg/Client")->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Decrypt, false, false)->Name("DecryptMsg/BareSignal")->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Decrypt, true, true)->Name("DecryptSkmsg/Client")->UseManualTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Decrypt, true, false)->Name("DecryptSkmsg/BareSignal")->UseManualTime()->Iterations(3);

// A connected client receives a burst of queued messages the moment it logs in again.
struct Burst {
  double seconds = 0;
  int peak_threads = 0;
  int baseline_threads = 0;
  bool ok = false;
};

Burst RunBurst(int count) {
  Burst out;
  bench::PellixBenchStore storage("pellix-recv-burst");
  base::TaskGroup endings;  // outlives the client
  {
    base::Context ctx = base::Context::Background();
    auto device = storage.PairedDevice(kMe);
    testkit::ScriptedService service;
    service.SetServerPreKeyCount(WantedPreKeyCount);
    auto peer = *testkit::FakeDevice::New(kPeer);
    auto one_time = *device->PreKeys->GenOnePreKey(ctx);
    (void)peer->StartSession(kMe, testkit::BundleOf(*device, kMe.Device, one_time));
    // The queue the service holds while the client is away: pre-key parts until the client answers.
    std::vector<Node> queued;
    for (int i = 0; i < count; ++i) queued.push_back(*peer->Message(kMe, AsBytes(Text(i)), "Q" + std::to_string(i)));
    service.SetOnLogin([&](testkit::ScriptedSession& s) {
      s.Send(Node{"success", {{"t", std::to_string(std::time(nullptr))}}, {}});
      for (const auto& n : queued) s.Send(n);
    });

    out.baseline_threads = testkit::ProcessThreads();
    auto client = Client::NewClient(device, nullptr, endings);
    testing::SetService(*client, service.Endpoint());
    std::atomic<int> events{0};
    client->AddEventHandler([&](const events::Event& e) {
      if (e.Is<events::Message>()) ++events;
    });
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
      while (sampling.load()) {
        peak = std::max(peak.load(), testkit::ProcessThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto start = Clock::now();
    if (client->Connect()) {
      while (events.load() < count && Clock::now() - start < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      out.ok = events.load() == count;
    }
    sampling = false;
    sampler.join();
    out.peak_threads = peak.load() - 1;  // the sampler itself
    client->Disconnect();
  }
  return out;
}

void BM_OfflineBurst(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto b = RunBurst(count);
    if (!b.ok) state.SkipWithError("not every message arrived");
    state.SetIterationTime(b.seconds);
    state.counters["ms_to_last_event"] = b.seconds * 1000;
    state.counters["peak_threads"] = b.peak_threads;
    state.counters["threads_before"] = b.baseline_threads;
  }
}
BENCHMARK(BM_OfflineBurst)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Median messages/s of alternating rounds, so that both sides see the same load on the machine.
int PrintRatios() {
  auto& rig = TheRig();
  for (bool group : {false, true}) {
    Batch b = MakeBatch(rig, group);
    bench::Rounds rounds;
    for (int round = 0; round < 7; ++round) {
      const double o = Ours(rig, b);
      rounds.Add(o, Bare(rig, b));
    }
    bench::PrintThroughputRatio(group ? "pellix_decrypt_skmsg" : "pellix_decrypt_msg", rounds, 0.5);
  }
  return 0;
}

}  // namespace
}  // namespace pellix

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, pellix::PrintRatios); }
