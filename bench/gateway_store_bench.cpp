// The gateway store: migrating an empty database file, and storing domain events (event log + outbox) in batches.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/migrations.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"

namespace {

namespace core = tolm::gateway::core;
using base::sqlite::testing::TempDir;

core::sqlite::MigrationOptions Quiet() {
  core::sqlite::MigrationOptions o;
  o.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>());
  return o;
}

void BM_MigrateEmptyDatabase(benchmark::State& state) {
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    const std::string path = dir.File("m" + std::to_string(n++) + ".db");
    auto st = core::sqlite::ApplyMigrations({}, path, Quiet());
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
}
BENCHMARK(BM_MigrateEmptyDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

// A received text message as the adapter stores it.
std::vector<core::repositories::DomainEventPtr> Events(int n) {
  std::vector<core::repositories::DomainEventPtr> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
        "channel.message_received", base::Uuid::NewV4(), "owner-1",
        base::json::RawJson{R"({"remoteId":"5511999999999@s.whatsapp.net","content":{"text":"Olá, tudo bem? )" +
                            std::to_string(i) + R"("}})"})));
  }
  return out;
}

// SaveAll of range(0) events per call; inside a unit of work when range(1) is 1 (one transaction for the batch),
// else statement by statement as the adapter does.
void BM_SaveAll(benchmark::State& state) {
  TempDir dir;
  auto store = core::sqlite::NewSqliteStore(dir.File("data"), Quiet()).value();
  auto repo = core::repositories::NewSqliteDomainEventRepository(store, "gateway");
  auto uow = core::unitofwork::NewSqliteUnitOfWork(store->DB(), nullptr);
  const int n = static_cast<int>(state.range(0));
  const bool in_uow = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto events = Events(n);  // fresh ids: every row is a real insert
    state.ResumeTiming();
    base::Status st = in_uow ? uow->Execute({}, [&](const base::Context& ctx) { return repo->SaveAll(ctx, events); })
                             : repo->SaveAll({}, events);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(in_uow ? "unit of work" : "no unit of work");
}
BENCHMARK(BM_SaveAll)
    ->ArgsProduct({{1, 50, 500}, {1, 0}})
    ->ArgNames({"events", "uow"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();  // storing waits on the disk: events per second of wall time

}  // namespace
