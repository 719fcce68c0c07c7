// History ingest through the gateway: the own phone sends history chunks to the
// real channel of the test build of tolm-gateway, timed from the first chunk's
// message node to the last of their rows in gateway_messages; beside its floor,
// UpsertAllIfNew of the same rows (the channel's own records of the same
// chunks) called in this process. With --ratios prints the row for bench/ratios
// (medians of alternating rounds).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/time.h"
#include "base/uuid.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/history_sync.h"
#include "gateway/internal/shared/db/sqlite/handles.h"
#include "gateway/tests/whatsapp/real_channel_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolm::gateway::testing::RealChannelRig;
using History = WAWebProtobufsHistorySync::HistorySync;
namespace mapper = tolm::gateway::channel::whatsapp::mapper;

constexpr int kChunks = 5;
constexpr int kConversationsPerChunk = 100;
constexpr int kMessagesPerConversation = 100;
constexpr int kMessages = kChunks * kConversationsPerChunk * kMessagesPerConversation;  // 50,000 per round
constexpr int kRounds = 3;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "whatsapp_history_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string MessageID(int round, int chunk, int conversation, int i) {
  return "3EB0R" + std::to_string(round) + "C" + std::to_string(chunk) + "K" + std::to_string(conversation) + "M" +
         std::to_string(i);
}

// The history chunks of one round: kMessages texts in kChunks chunks, with ids
// of their own in each round.
std::vector<History> Chunks(int round) {
  std::vector<History> out(kChunks);
  for (int c = 0; c < kChunks; ++c) {
    History& h = out[c];
    h.set_synctype(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
    h.set_chunkorder(c + 1);
    for (int k = 0; k < kConversationsPerChunk; ++k) {
      const std::string chat = "55119" + std::to_string(1000000 + c * kConversationsPerChunk + k) + "@s.whatsapp.net";
      auto* conv = h.add_conversations();
      conv->set_id(chat);
      for (int i = 0; i < kMessagesPerConversation; ++i) {
        auto* m = conv->add_messages()->mutable_message();
        m->mutable_key()->set_remotejid(chat);
        m->mutable_key()->set_id(MessageID(round, c, k, i));
        m->mutable_key()->set_fromme(i % 3 == 0);
        m->set_messagetimestamp(1765000000 + i);
        m->mutable_message()->set_conversation("Olá! Segue o orçamento de hoje, mensagem número " + std::to_string(i));
      }
    }
  }
  return out;
}

// The gateway's side: one paired channel and the own phone for every round.
class ThroughGateway : public RealChannelRig {
 public:
  ThroughGateway() {
    gw_ = Start();
    if (port_ <= 0) Die("the gateway did not serve");
    auto id = PairChannel(*gw_, "history bench");
    if (!id) Die("pairing: " + id.error().Text());
    channel_ = *id;
    auto phone = OwnPhone();
    if (!phone) Die("own phone: " + phone.error().Text());
    phone_device_ = *phone;
    db_ = DB();
  }

  // Seconds from the first chunk's node to the last of the round's rows in
  // gateway_messages.
  double Round(int round, const std::vector<History>& chunks) {
    std::vector<pellix::binary::Node> nodes;
    for (size_t c = 0; c < chunks.size(); ++c) {
      auto node = MessageNode(*phone_device_, tolm::gateway::testing::HistoryNotification(chunks[c]),
                              "HIST-R" + std::to_string(round) + "C" + std::to_string(c));
      if (!node) Die("encrypt: " + node.error().Text());
      nodes.push_back(std::move(*node));
    }
    // Polling asks for the last message of each chunk alone (a chunk's rows
    // commit in their order); the whole round is counted once at the end.
    std::string last;
    for (int c = 0; c < kChunks; ++c) {
      last += (c ? ",'" : "'") + MessageID(round, c, kConversationsPerChunk - 1, kMessagesPerConversation - 1) + "'";
    }
    const std::string where = "FROM gateway_messages WHERE channel_id = '" + channel_ + "' AND platform_message_id ";
    const auto start = Clock::now();
    for (const auto& node : nodes) {
      if (!service_.Inject(node)) Die("inject failed");
    }
    if (!tolm::gateway::testing::Within(
            *gw_, std::chrono::seconds(300),
            [&] { return Count("SELECT count(*) " + where + "IN (" + last + ")") >= kChunks; },
            std::chrono::milliseconds(5))) {
      DumpLog();
      Die("the last rows of the chunks did not arrive");
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string prefix = "3EB0R" + std::to_string(round) + "C";
    const int64_t stored = Count("SELECT count(*) " + where + ">= '" + prefix + "' AND platform_message_id < '" +
                                 prefix.substr(0, prefix.size() - 1) + "D'");
    if (stored != kMessages) Die(std::to_string(stored) + " of " + std::to_string(kMessages) + " rows stored");
    return secs;
  }

 private:
  int64_t Count(const std::string& sql) { return tolm::gateway::testing::Count(*db_, sql); }

  // The gateway's last log lines, to tell why a round did not finish.
  void DumpLog() const { std::fputs(gw_->Tail(60).c_str(), stderr); }

  std::unique_ptr<tolm::gateway::testing::GatewayProcess> gw_;
  std::string channel_;
  std::shared_ptr<testkit::FakeDevice> phone_device_;
  std::shared_ptr<base::sqlite::Database> db_;
};

// The floor: the same chunks' rows, built beforehand as the channel builds
// them, stored chunk by chunk with UpsertAllIfNew into a gateway database that
// keeps the earlier rounds' rows, as the gateway's does.
class UpsertAlone {
 public:
  UpsertAlone() {
    tolm::gateway::core::sqlite::MigrationOptions options;
    options.logger = Quiet();
    auto store = tolm::gateway::core::sqlite::NewSqliteStore(dir_.File("floor"), options);
    if (!store) Die("store: " + store.error().Text());
    store_ = *store;
    repo_ = std::make_unique<tolm::gateway::channel::repositories::SqliteMessageProjectionRepository>(
        std::make_shared<tolm::gateway::shared::sqlite::PoolHandles>(store_->DB()), Quiet());
  }

  double Round(int, const std::vector<History>& chunks) {
    std::vector<std::vector<tolm::gateway::channel::projections::Message>> rows;
    for (const auto& chunk : chunks) {
      rows.push_back(mapper::BuildHistorySyncMessageRecords(nullptr, &chunk, base::Time::Now().UTC(), instance_));
    }
    const auto start = Clock::now();
    for (const auto& chunk : rows) {
      auto r = repo_->UpsertAllIfNew(base::Context::Background(), chunk);
      if (r.Err || r.Inserted != static_cast<int64_t>(chunk.size())) Die("UpsertAllIfNew stored too few rows");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  static base::log::Logger Quiet() {
    return base::log::Logger(std::make_shared<base::log::CaptureSink>(), base::log::Level::kInfo);
  }

  base::sqlite::testing::TempDir dir_;
  std::shared_ptr<tolm::gateway::core::sqlite::SqliteStore> store_;
  std::unique_ptr<tolm::gateway::channel::repositories::SqliteMessageProjectionRepository> repo_;
  base::Uuid instance_ = base::Uuid::NewV4();
};

template <class Side>
void HistoryIngest(benchmark::State& state) {
  Side side;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto chunks = Chunks(round);
    state.ResumeTiming();
    state.SetIterationTime(side.Round(round++, chunks));
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(HistoryIngest<ThroughGateway>)->Name("HistoryIngest50kThroughGateway")->UseManualTime()->Iterations(kRounds);
BENCHMARK(HistoryIngest<UpsertAlone>)->Name("HistoryIngest50kUpsertAllIfNew")->UseManualTime()->Iterations(kRounds);

int Ratios() {
  ThroughGateway ours;
  UpsertAlone floor;
  bench::Rounds rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto chunks = Chunks(r);
    const double o = kMessages / ours.Round(r, chunks);
    rounds.Add(o, kMessages / floor.Round(r, chunks));
  }
  // The gateway's road adds the chunk's decryption, inflation, parsing and
  // mapping to the same writes, so its goal is the looser of the two
  // history-ingest goals the project set against raw SQLite.
  bench::PrintThroughputRatio("whatsapp_history_50k", rounds, 0.7);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, Ratios); }
