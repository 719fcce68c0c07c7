// The event pipeline: draining the outbox through the dispatcher beside the bare SQL a drain needs, and the time
// from a unit of work's commit to the handler.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/sqlite/tx.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/core/services/outbox/claim.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"

namespace {

namespace core = tolm::gateway::core;
using base::sqlite::testing::TempDir;

// Measures how fast stored events leave the outbox and how soon a committed one reaches its
// handler. The two drain benchmarks fill the table with the same kRows events off the clock and
// empty it, one through the dispatcher and a handler that does nothing, the other with the claim
// and mark statements directly, so the gap between them is the dispatcher's own cost. The latency
// benchmark runs the dispatcher in the background instead and waits on a counter that its handler
// raises. Each benchmark opens a store in a temporary directory of its own.
constexpr int kRows = 10000;

base::log::Logger Quiet() { return base::log::Logger(std::make_shared<base::log::CaptureSink>()); }

std::shared_ptr<core::sqlite::SqliteStore> OpenStore(const TempDir& dir) {
  core::sqlite::MigrationOptions o;
  o.logger = Quiet();
  return core::sqlite::NewSqliteStore(dir.File("data"), o).value();
}

class NoOp final : public core::mediator::DomainEventHandler {
 public:
  // Must equal the name that Fill writes, since the mediator picks handlers by event name.
  std::string EventName() const override { return "channel.message_received"; }
  core::mediator::HandlerCommit Commit() const override { return core::mediator::HandlerCommit::kWithRow; }
  base::Status Handle(const base::Context&, const core::DomainEventI&) override { return base::Ok(); }
};

// kRows stored events of the handled name, written in one transaction.
void Fill(core::sqlite::SqliteStore& store) {
  auto& db = *store.DB();
  auto tx = db.Begin({}).value();
  for (int i = 0; i < kRows; ++i) {
    // The same id goes into the row and into the envelope stored as its payload.
    const std::string id = base::Uuid::NewV4().String();
    (void)tx->Exec({},
                   "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
                   "VALUES (?, 'channel.message_received', NULL, 'owner-1', ?, 'gateway', ?)",
                   id,
                   R"({"id":")" + id +
                       R"(","entityId":"7d0c8e57-5c8a-4a4e-9f67-2b1f7b0c4a11","ownerId":"owner-1",)"
                       R"("time":"2026-12-17T12:00:00.123Z","name":"channel.message_received",)"
                       R"("payload":{"remoteId":"5511999999999@s.whatsapp.net","content":{"text":"Olá"}}})",
                   int64_t{1700000000000} + i);
  }
  (void)tx->Commit();
}

// The dispatcher's drains (claim, rebuild, dispatch to a no-op handler, mark) until the lane is empty.
void BM_DrainOutbox(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the dispatcher and the store that use the
  // files in it.
  TempDir dir;
  auto store = OpenStore(dir);
  auto m = core::mediator::NewChannelMediator(Quiet());
  m->Register(std::make_shared<NoOp>());
  // Never started: the loop below calls drain itself, so no background run competes for the rows
  // and the poll intervals play no part in the timing.
  auto d = core::outbox::NewSqliteOutboxDispatcher(
      store->DB(), m, "gateway",
      core::mediator::NewSqliteWalPollingStrategy(core::mediator::kMinPollInterval, core::mediator::kMaxPollInterval),
      {.log = Quiet()});
  for (auto _ : state) {
    // Rows handled by the previous iteration are deleted and a full set is written again, both off
    // the clock.
    state.PauseTiming();
    (void)store->DB()->Exec({}, "DELETE FROM shared_outbox");
    Fill(*store);
    state.ResumeTiming();
    for (;;) {
      auto n = d->drain({});
      if (!n) {
        state.SkipWithError(n.error().Text().c_str());
        break;
      }
      // Zero means that nothing was left to claim. That last, empty drain is timed too, as is the
      // last, empty claim in BM_RawClaimAndMark.
      if (*n == 0) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
// A fixed count keeps the library from choosing its own, which would repeat the slow untimed
// refill many more times.
BENCHMARK(BM_DrainOutbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same statements alone, batched the same way: claim transactions of 50 and one mark per row.
void BM_RawClaimAndMark(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir);
  auto& db = *store->DB();
  for (auto _ : state) {
    state.PauseTiming();
    (void)db.Exec({}, "DELETE FROM shared_outbox");
    Fill(*store);
    state.ResumeTiming();
    for (;;) {
      // A new token for each claim tells its rows from those of earlier claims.
      const std::string token = base::Uuid::NewV4().String();
      const int64_t now = base::Millis(base::Time::Now());
      // Positional, in the order of the placeholders in kClaimUpdate. The second value lies 30,000
      // ms, or 30 seconds, after now; the last is the batch size. With full batches, 10,000 rows
      // take 200 claims, and the 201st comes back empty and ends the loop.
      const std::array<base::sqlite::Value, 5> args{token, now + 30000, std::string("gateway"), now, int64_t{50}};
      // The lane and the token are passed twice, inside args and on their own, and the two copies
      // have to stay the same.
      auto rows = core::outbox::claimRows(db, {}, core::outbox::kClaimUpdate, args, "gateway", token);
      if (!rows) {
        state.SkipWithError(rows.error().Text().c_str());
        break;
      }
      if (rows->empty()) break;
      // Each mark is a statement of its own, with no transaction opened around the batch here. All
      // 50 carry the time taken before the claim.
      for (const auto& r : *rows) (void)db.Exec({}, core::outbox::kMarkProcessed, now, r.id);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawClaimAndMark)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// From the commit of a unit of work that stores one event to its handler, with the dispatcher running and
// nudged by the commit. Reports the median and the 99th percentile.
class Signal final : public core::mediator::DomainEventHandler {
 public:
  std::string EventName() const override { return "channel.message_received"; }
  core::mediator::HandlerCommit Commit() const override { return core::mediator::HandlerCommit::kWithRow; }
  base::Status Handle(const base::Context&, const core::DomainEventI&) override {
    {
      // The count changes under the mutex that the waiting benchmark holds while it checks it, so
      // a wake-up cannot slip in between its check and its sleep. The lock is released before the
      // notify, so the woken thread need not wait for it.
      std::lock_guard lock(mu);
      ++seen;
    }
    cv.notify_all();
    return base::Ok();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Counts over the whole run and is not reset between iterations; the benchmark compares it with
  // its own running total.
  int seen = 0;
};

void BM_CommitToHandler(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir);
  // One strategy object is shared by the dispatcher and the unit of work below. This is how a
  // commit can nudge the dispatcher; with two separate ones the event would wait for the next
  // poll.
  auto wake = core::mediator::NewSqliteWalPollingStrategy(core::mediator::kMinPollInterval,
                                                          core::mediator::kMaxPollInterval);
  auto m = core::mediator::NewChannelMediator(Quiet());
  auto handler = std::make_shared<Signal>();
  m->Register(handler);
  auto d = core::outbox::NewSqliteOutboxDispatcher(store->DB(), m, "gateway", wake, {.log = Quiet()});
  auto repo = core::repositories::NewSqliteDomainEventRepository(store, "gateway");
  auto uow = core::unitofwork::NewSqliteUnitOfWork(store->DB(), wake);
  d->Start({});
  std::vector<double> micros;
  int expected = 0;
  for (auto _ : state) {
    auto ev = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
        "channel.message_received", base::Uuid::NewV4(), "owner-1", base::json::RawJson{R"({"text":"oi"})"}));
    ++expected;
    (void)uow->Execute({}, [&](const base::Context& ctx) { return repo->Save(ctx, ev); });
    // The clock starts once Execute has returned, so the handler may already have run by then and
    // the sample is close to zero. The library's own time per iteration also includes building and
    // storing the event, which the percentiles leave out.
    const auto committed = std::chrono::steady_clock::now();
    std::unique_lock lock(handler->mu);
    // The predicate is tested before sleeping, so a handler that finished early is not missed.
    // After five seconds the wait gives up, and the sample is then about 5,000,000 microseconds.
    handler->cv.wait_for(lock, std::chrono::seconds(5), [&] { return handler->seen >= expected; });
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - committed).count());
  }
  d->Stop();
  std::sort(micros.begin(), micros.end());
  // With 300 sorted samples this reads index 150, and the next line reads index 300 * 99 / 100 =
  // 297, which leaves two samples above it. Both need at least one sample, which the fixed
  // iteration count provides.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_CommitToHandler)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

}  // namespace
