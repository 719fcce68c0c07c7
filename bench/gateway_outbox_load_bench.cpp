// The outbox dispatcher beside the writers that fill its lane: tolm-gateway in its scripted mode, and the rows of
// the lane "gateway" created and processed per second counted from the database file. Two loads of 16 writers:
// clients sending back-to-back DELETE /api/messaging/messages/delete requests (each stores one domain event, whose
// handling is light), and writers storing received messages as the WhatsApp adapter does (each an event and its
// outbox row in one transaction), whose handling is the real work: the message projected, the chat's preview and
// unread count updated, an integration event published.
// With --ratios prints one throughput row per load for bench/ratios: rows processed per second over rows created
// per second, the median of rounds measured while the writers run. Below 1 the backlog grows for as long as the load
// lasts. A third row is the same gateway's writes under a burst: 1,000 clients, one connection each, sending one
// write at the same moment, answered per second over what the 16 keep-alive writers had answered per second just
// before; any answer 5xx fails the row.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/database.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "base/uuid.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "gateway/tests/e2e_helpers.h"
#include "gateway/tests/write_burst.h"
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

// What the writers store: a request's event, or a received message.
enum class Writes { kRequests, kReceivedMessages };

// "channel.message_received" as the WhatsApp adapter stores it, for one of 64 chats.
std::string receivedEnvelope(const std::string& id, const std::string& channel, int writer, int n) {
  const std::string chat = "55" + std::to_string(1100 + (writer * 4 + n) % 64) + "@s.whatsapp.net";
  return R"({"id":")" + id + R"(","entityId":")" + channel + R"(","ownerId":")" + gw::kE2EOwner +
         R"(","time":"2024-05-06T07:08:09.123456789Z","name":"channel.message_received","payload":{"channelId":")" +
         channel + R"(","messageId":"R)" + std::to_string(writer) + "-" + std::to_string(n) +
         R"(","internalMessageId":")" + base::Uuid::NewV4().String() + R"(","remoteId":")" + chat +
         R"(","senderId":")" + chat + R"(","fromMe":false,"author":"HUMAN","isGroup":false,"timestamp":1714979289,)"
         R"("occurredAt":"2024-05-06T07:08:09Z","observedAt":"2024-05-06T07:08:09Z","messageType":"TEXT",)"
         R"("content":{"text":"load"},"platform":"WHATSAPP","ownerId":")" + gw::kE2EOwner + R"("}})";
}

class Load {
 public:
  explicit Load(Writes writes = Writes::kRequests) : writes_(writes), gw_(dir_, {"TOLM_ENV=e2e"}, TOLM_GATEWAY_BINARY) {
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
    stop_ = false;
    for (int w = 0; w < kWriters; ++w) {
      if (writes_ == Writes::kReceivedMessages) {
        writers_.emplace_back([this, w] { storeReceived(w); });
        continue;
      }
      writers_.emplace_back([this, w] {
        auto conn = std::make_unique<testkit::HttpConnection>(port_);
        for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
          const std::string body = R"({"channelId":")" + channel_ + R"(","remoteId":"5511@s.whatsapp.net",)"
                                   R"("messageId":"W)" + std::to_string(w) + "-" + std::to_string(i) + R"("})";
          auto answer = conn->Do("DELETE", "/api/messaging/messages/delete", {{"X-Owner-Id", gw::kE2EOwner}}, body);
          if (answer.status == 0) conn = std::make_unique<testkit::HttpConnection>(port_);  // closed: a new one
          else if (answer.status != 200) failures_.fetch_add(1, std::memory_order_relaxed);
          else answered_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  void StopWriters() {
    stop_ = true;
    for (auto& t : writers_) t.join();
    writers_.clear();
  }

  // One received message after another, each stored with its outbox row in a transaction of its own. Each writer
  // has a handle of its own: writers of one handle would take the write lock in turn among themselves, one after
  // the other at once, where the adapter's writers share their turns with the dispatcher's in the gateway's line;
  // apart, each meets the lock as a writer of another process does, as every writer here did before the line.
  void storeReceived(int w) {
    const base::Context ctx = base::Context::Background();
    const auto db = gw::OpenBesideGateway(dir_.File("data/tolm.db"));
    for (int i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
      const std::string id = base::Uuid::NewV4().String();
      const std::string envelope = receivedEnvelope(id, channel_, w, i);
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      base::Status s = base::sqlite::RunInTx(*db, ctx, [&](const base::Context& tx) -> base::Status {
        auto& h = db->ForContext(tx);
        if (auto r = h.Exec(tx,
                            "INSERT INTO shared_events (id, name, entity_id, owner_id, payload, source, occurred_at) "
                            "VALUES (?, 'channel.message_received', ?, ?, ?, 'gateway', ?)",
                            id, channel_, std::string(gw::kE2EOwner), envelope, now);
            !r) {
          return base::Fail(r.error());
        }
        if (auto r = h.Exec(tx,
                            "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                            "VALUES (?, 'channel.message_received', ?, ?, ?, 'gateway', ?)",
                            id, channel_, std::string(gw::kE2EOwner), envelope, now);
            !r) {
          return base::Fail(r.error());
        }
        return base::Ok();
      });
      if (!s) failures_.fetch_add(1, std::memory_order_relaxed);
    }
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
  // Requests the keep-alive writers had answered 200.
  int64_t Answered() const { return answered_.load(); }
  // `n` writes at once, one connection each, with no other writer; the message ids differ from every earlier one.
  gw::BurstAnswers Burst(int n) { return gw::DeleteBurst(gw_, port_, channel_, n, "B" + std::to_string(bursts_++) + "-"); }

 private:
  const Writes writes_;
  base::sqlite::testing::TempDir dir_;
  gw::GatewayProcess gw_;
  int port_ = 0;
  std::string channel_;
  std::shared_ptr<base::sqlite::Database> db_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> answered_{0};
  int bursts_ = 0;
  std::vector<std::thread> writers_;
};

bench::Rounds Measure(Writes writes) {
  Load load(writes);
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
  if (load.Failures() > 0) Die(std::to_string(load.Failures()) + " writes failed");
  return rounds;
}

constexpr int kBurst = 1000;
constexpr int kBurstRounds = 3;

// Per round: the 16 keep-alive writers for one round's time, then, once they have stopped, the burst.
bench::Rounds MeasureBurst() {
  Load load(Writes::kRequests);
  bench::Rounds rounds;
  for (int r = 0; r < kBurstRounds; ++r) {
    load.StartWriters();
    load.Pass(kWarmUp / 4);
    const int64_t before = load.Answered();
    const auto start = Clock::now();
    load.Pass(kRound);
    const double keepAlive = static_cast<double>(load.Answered() - before) /
                             std::chrono::duration<double>(Clock::now() - start).count();
    load.StopWriters();
    const gw::BurstAnswers burst = load.Burst(kBurst);
    if (burst.server_errors > 0) {
      Die(std::to_string(burst.server_errors) + " of a burst's writes answered 5xx: " + burst.first_server_error);
    }
    if (burst.ok != kBurst) Die(std::to_string(kBurst - burst.ok) + " of a burst's writes not answered 2xx");
    rounds.Add(kBurst / burst.seconds, keepAlive);
  }
  if (load.Failures() > 0) Die(std::to_string(load.Failures()) + " writes failed");
  return rounds;
}

int Ratios() {
  bench::PrintThroughputRatio("outbox_processed_per_created_16_writers", Measure(Writes::kRequests), 0.9);
  bench::PrintThroughputRatio("outbox_processed_per_created_16_writers_received_messages",
                              Measure(Writes::kReceivedMessages), 0.9);
  bench::PrintThroughputRatio("write_burst_1000_answered_per_16_keepalive_writers", MeasureBurst(), 0.7);
  return 0;
}

void ProcessedPerCreated(benchmark::State& state) {
  Load load(static_cast<Writes>(state.range(0)));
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
BENCHMARK(ProcessedPerCreated)
    ->Name("OutboxUnder16Writers")
    ->Arg(static_cast<int>(Writes::kRequests))
    ->Arg(static_cast<int>(Writes::kReceivedMessages))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, Ratios); }
