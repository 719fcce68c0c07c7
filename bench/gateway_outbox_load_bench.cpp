// The outbox dispatcher beside the request writers that fill its lane: the test build of tolm-gateway in its
// scripted mode, 16 clients sending back-to-back DELETE /api/messaging/messages/delete requests (each stores one
// domain event), and the rows of the lane "gateway" created and processed per second counted from the database file.
// With --ratios prints one throughput row for bench/ratios: rows processed per second over rows created per second,
// the median of rounds measured while the writers run. Below 1 the backlog grows for as long as the load lasts.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "gateway/tests/e2e_helpers.h"
#include "testkit/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace gw = tolm::gateway::testing;

constexpr int kWriters = 16;
constexpr int kRounds = 5;
constexpr auto kRound = 1500ms;
constexpr auto kWarmUp = 1000ms;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gateway_outbox_load_bench: %s\n", what.c_str());
  std::exit(1);
}

// The counts of the lane's rows: created, and processed.
struct Counts {
  int64_t created = 0;
  int64_t processed = 0;
};

class Load {
 public:
  Load() : gw_(dir_, {"TOLM_ENV=e2e"}, TOLM_GATEWAY_BINARY) {
    port_ = gw_.WaitServing();
    if (port_ <= 0) Die("the gateway did not serve");
    channel_ = gw::ConnectedChannel(gw_, port_, "outbox load");
    if (channel_.empty()) Die("no connected channel");
    db_ = gw::OpenBesideGateway(dir_.File("data/tolm.db"));
  }
  ~Load() { StopWriters(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void StartWriters() {
    for (int w = 0; w < kWriters; ++w) {
      writers_.emplace_back([this, w] {
        auto conn = std::make_unique<testkit::HttpConnection>(port_);
        for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
          const std::string body = R"({"channelId":")" + channel_ + R"(","remoteId":"5511@s.whatsapp.net",)"
                                   R"("messageId":"W)" + std::to_string(w) + "-" + std::to_string(i) + R"("})";
          auto answer = conn->Do("DELETE", "/api/messaging/messages/delete", {{"X-Owner-Id", gw::kE2EOwner}}, body);
          if (answer.status == 0) conn = std::make_unique<testkit::HttpConnection>(port_);  // closed: a new one
          else if (answer.status != 200) failures_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  void StopWriters() {
    stop_ = true;
    for (auto& t : writers_) t.join();
    writers_.clear();
  }

  Counts Now() {
    auto row = db_->QueryRow(base::Context::Background(),
                             "SELECT count(*), count(processed_at) FROM shared_outbox WHERE source = 'gateway'");
    if (!row) Die("count: " + row.error().Text());
    return {*row->GetInt64(0), *row->GetInt64(1)};
  }
  // Waits while the gateway's output is read, so that its log never fills the pipe and stalls it.
  void Pass(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      (void)gw_.ReadUntil(std::string(1, '\0'), 20ms);
    }
  }
  int64_t Failures() const { return failures_.load(); }

 private:
  base::sqlite::testing::TempDir dir_;
  gw::GatewayProcess gw_;
  int port_ = 0;
  std::string channel_;
  std::shared_ptr<base::sqlite::Database> db_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> failures_{0};
  std::vector<std::thread> writers_;
};

int Ratios() {
  Load load;
  load.StartWriters();
  load.Pass(kWarmUp);
  bench::Rounds rounds;
  for (int r = 0; r < kRounds; ++r) {
    const Counts a = load.Now();
    const auto start = Clock::now();
    load.Pass(kRound);
    const Counts b = load.Now();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    rounds.Add(static_cast<double>(b.processed - a.processed) / secs,
               static_cast<double>(b.created - a.created) / secs);
  }
  load.StopWriters();
  if (load.Failures() > 0) Die(std::to_string(load.Failures()) + " requests failed");
  bench::PrintThroughputRatio("outbox_processed_per_created_16_writers", rounds, 0.9);
  return 0;
}

void ProcessedPerCreated(benchmark::State& state) {
  Load load;
  load.StartWriters();
  load.Pass(kWarmUp);
  for (auto _ : state) {
    const Counts a = load.Now();
    load.Pass(kRound);
    const Counts b = load.Now();
    state.counters["created"] = static_cast<double>(b.created - a.created);
    state.counters["processed"] = static_cast<double>(b.processed - a.processed);
  }
}
BENCHMARK(ProcessedPerCreated)->Name("OutboxUnder16Writers")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, Ratios); }
