// History sync: one 5 MB chunk through the client (inflate with its size cap, decode, and store the message secrets,
// privacy tokens and LID pairs it carries in the SQL store) beside zlib inflating and protobuf parsing the same bytes
// alone.
// `--ratios` prints one line instead: ratio <name> <ours> <peer> <ours/peer> <goal>.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pellix/client.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "bench/pellix_bench_store.h"

namespace pellix {
namespace {

using Clock = std::chrono::steady_clock;
using History = WAWebProtobufsHistorySync::HistorySync;

const types::JID kMe{"15550001", 0, 3, 0, std::string(types::DefaultUserServer)};

// Inflated size of the chunk, and its shape: conversations of text messages, one message in ten with a secret (as
// recent messages carry), one privacy token per chat and one LID pair per chat.
constexpr size_t kChunkBytes = 5u << 20;
constexpr int kMessagesPerChat = 100;

std::string MakeChunk() {
  History h;
  h.set_synctype(History::RECENT);
  h.set_chunkorder(1);
  const std::string text(160, 'x');
  for (int chat = 0; h.ByteSizeLong() < kChunkBytes; ++chat) {
    const std::string user = std::to_string(15560000000LL + chat);
    auto* mapping = h.add_phonenumbertolidmappings();
    mapping->set_pnjid(user + "@s.whatsapp.net");
    mapping->set_lidjid(std::to_string(99960000000LL + chat) + "@lid");
    auto* conv = h.add_conversations();
    conv->set_id(user + "@s.whatsapp.net");
    conv->set_tctoken(std::string(24, 't'));
    conv->set_tctokentimestamp(1700000000);
    for (int i = 0; i < kMessagesPerChat; ++i) {
      auto* msg = conv->add_messages()->mutable_message();
      msg->mutable_key()->set_remotejid(user + "@s.whatsapp.net");
      msg->mutable_key()->set_fromme(i % 2 == 0);
      msg->mutable_key()->set_id("3EB0" + std::to_string(chat) + "X" + std::to_string(i));
      msg->set_messagetimestamp(1700000000 + i);
      msg->mutable_message()->set_conversation(text + std::to_string(i));
      if (i % 10 == 0) msg->set_messagesecret(std::string(32, static_cast<char>('a' + i % 26)));
    }
  }
  return h.SerializeAsString();
}

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

// A paired client on its own SQLite file, never connected: the chunk arrives inline, so nothing goes to the network.
struct Rig {
  Rig() {
    client = Client::NewClient(device, nullptr, endings);
    inflated = MakeChunk();
    notification = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>();
    notification->set_initialhistbootstrapinlinepayload(Deflate(inflated));
  }
  // Declared first, so that it goes last: everything below uses the store.
  bench::PellixBenchStore storage{"pellix-history-bench"};
  base::Context ctx = base::Context::Background();
  std::shared_ptr<store::Device> device = storage.PairedDevice(kMe, {}, /*uploaded_pre_keys=*/false);
  base::TaskGroup endings;  // outlives the client
  std::shared_ptr<Client> client;
  std::string inflated;
  std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification> notification;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// Seconds for one chunk.
double Ours(Rig& rig) {
  auto start = Clock::now();
  auto data = rig.client->DownloadHistorySync(rig.ctx, rig.notification, /*synchronous_storage=*/true);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!data) std::fprintf(stderr, "ours: %s\n", data.error().Text().c_str());
  return secs;
}

double Bare(Rig& rig) {
  const auto& compressed = rig.notification->initialhistbootstrapinlinepayload();
  auto start = Clock::now();
  std::string out(rig.inflated.size(), '\0');
  uLongf size = out.size();
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                            reinterpret_cast<const Bytef*>(compressed.data()), compressed.size());
  History h;
  const bool parsed = rc == Z_OK && h.ParseFromArray(out.data(), static_cast<int>(size));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!parsed) std::fprintf(stderr, "bare: inflate %d\n", rc);
  return secs;
}

template <bool kOurs>
void BM_HistoryChunk(benchmark::State& state) {
  auto& rig = TheRig();
  for (auto _ : state) state.SetIterationTime(kOurs ? Ours(rig) : Bare(rig));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rig.inflated.size()));
}
BENCHMARK_TEMPLATE(BM_HistoryChunk, true)->Name("HistoryChunk5MB/Client")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HistoryChunk, false)->Name("HistoryChunk5MB/ZlibAndProtobuf")->UseManualTime()->Unit(benchmark::kMillisecond);

// Median chunks/s of alternating rounds, so that both sides see the same load on the machine.
int PrintRatios() {
  auto& rig = TheRig();
  bench::Rounds rounds;
  for (int round = 0; round < 7; ++round) {
    const double o = 1 / Ours(rig);
    rounds.Add(o, 1 / Bare(rig));
  }
  bench::PrintThroughputRatio("pellix_history_chunk_5mb", rounds, 0.5);
  return 0;
}

}  // namespace
}  // namespace pellix

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, pellix::PrintRatios); }
