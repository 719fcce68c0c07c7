// Bulk writes of the channel read model: history batches through UpsertAllIfNew (new rows, and duplicates that
// carry receipts) beside a plain multi-row INSERT of the same rows, and a contact snapshot of 5,000 chats with
// 20,000 group memberships. Every case runs on a real, migrated database file.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "bench/history_rows.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/projections/projectors/snapshot_projector.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/multi_row.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/services/gateway/testing/fake_channel.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace {

namespace channel = tolm::gateway::channel;
using channel::projections::Message;

// Times three ways of writing a batch of message rows and one run of a contact snapshot, all
// against a single database that the first call of bench() creates. The message cases get their
// rows from HistoryRows, and the channel ID they pass decides whether a batch is new or a repeat.
// The snapshot case fills a fake port, hands it to a channel pool through OneChannel and lets the
// projector write what it streams through the repositories. Nothing is deleted between cases, so
// later ones work on a larger database.
base::log::Logger quiet() { return base::log::Logger(std::make_shared<base::log::CaptureSink>(), base::log::Level::kInfo); }

// One migrated database for the whole program.
struct Bench {
  Bench() {
    tolm::gateway::core::sqlite::MigrationOptions options;
    options.logger = quiet();
    store = *tolm::gateway::core::sqlite::NewSqliteStore(dir.File("data"), options);
    handles = std::make_shared<tolm::gateway::shared::sqlite::PoolHandles>(store->DB());
  }
  // Members are destroyed in reverse order, so the handles and the store let go of the database
  // before its directory goes. Keep dir first.
  base::sqlite::testing::TempDir dir;
  std::shared_ptr<tolm::gateway::core::sqlite::SqliteStore> store;
  std::shared_ptr<tolm::gateway::shared::sqlite::PoolHandles> handles;
};

Bench& bench() {
  // Built on the first call and kept until the program exits, so the cost of migration falls once,
  // in the untimed setup of whichever case runs first.
  static Bench b;
  return b;
}

std::vector<Message> history(const std::string& channelID, int n, bool receipts) {
  // A name before :: is looked up among namespaces and types only, so the function bench() above
  // does not hide the namespace bench here.
  return bench::HistoryRows(channelID, n, receipts);
}

void BM_UpsertAllIfNew_New(benchmark::State& state) {
  channel::repositories::SqliteMessageProjectionRepository repo(bench().handles, quiet());
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh channel ID per iteration keeps all n rows new. With a repeated one they would meet
    // the rows of the iteration before, and the check on Inserted would fail.
    auto batch = history(base::Uuid::NewV4().String(), n, false);
    state.ResumeTiming();
    auto r = repo.UpsertAllIfNew(base::Context::Background(), batch);
    if (r.Err || r.Inserted != n) state.SkipWithError("upsert failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Rates are computed from wall time, not from this thread's CPU time, so waiting for the disk
// counts.
BENCHMARK(BM_UpsertAllIfNew_New)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsertAllIfNew_DuplicatesWithReceipts(benchmark::State& state) {
  channel::repositories::SqliteMessageProjectionRepository repo(bench().handles, quiet());
  const auto n = static_cast<int>(state.range(0));
  // Stores the n rows once, without receipts and ahead of the timed loop, so that each timed batch
  // finds them in place.
  auto batch = history(base::Uuid::NewV4().String(), n, false);
  (void)repo.UpsertAllIfNew(base::Context::Background(), batch);
  // This relies on HistoryRows giving the same message identities for the same channel ID and
  // count: a single row taken as new makes Inserted nonzero and fails the case. The batch is
  // reused, so from the second iteration on its receipts have been sent before.
  auto again = history(batch.front().ChannelID, n, true);
  for (auto _ : state) {
    auto r = repo.UpsertAllIfNew(base::Context::Background(), again);
    if (r.Err || r.Inserted != 0) state.SkipWithError("upsert failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UpsertAllIfNew_DuplicatesWithReceipts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same rows as one plain multi-row INSERT per 500, no conflict handling, nothing read back.
void BM_PlainMultiRowInsert(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  auto& db = *bench().store->DB();
  const std::string prefix =
      "INSERT INTO gateway_messages (" + std::string(tolm::gateway::shared::sqlite::gen::kGatewayMessageColumns) + ") VALUES ";
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = history(base::Uuid::NewV4().String(), n, false);
    state.ResumeTiming();
    std::vector<base::sqlite::Value> args;
    // For n = 10,000 this makes 20 statements, for 100,000 it makes 200, with no transaction
    // opened around them here. Filling args is timed together with the insert.
    for (size_t start = 0; start < batch.size(); start += 500) {
      const size_t rows = std::min<size_t>(500, batch.size() - start);
      args.clear();
      for (size_t i = start; i < start + rows; ++i) {
        const Message& m = batch[i];
        // One value per column, in the order of kGatewayMessageColumns: nine from the message, its
        // time in milliseconds, a 1, four empty values and a 0, 16 in all. A column added to that
        // list needs its value at the same place here and a new count in the placeholderGroups
        // call below.
        for (auto&& v : {base::sqlite::ToValue(m.ID), base::sqlite::ToValue(m.ChannelID), base::sqlite::ToValue(m.RemoteID),
                         base::sqlite::ToValue(m.PlatformMessageID), base::sqlite::ToValue(m.Direction),
                         base::sqlite::ToValue(m.Platform), base::sqlite::ToValue(m.SenderRemoteID),
                         base::sqlite::ToValue(m.MessageType), base::sqlite::ToValue(m.Content.text),
                         base::sqlite::ToValue(base::Millis(m.OccurredAt)), base::sqlite::ToValue(int64_t{1}),
                         base::sqlite::Value(), base::sqlite::Value(), base::sqlite::Value(), base::sqlite::Value(),
                         base::sqlite::ToValue(int64_t{0})}) {
          args.push_back(v);
        }
      }
      // The text has 16 placeholders per row, so a full group binds 500 * 16 = 8,000 values. It is
      // built from rows, not from 500, because a last group may be shorter.
      auto r = db.ExecArgs(base::Context::Background(),
                           prefix + channel::repositories::detail::placeholderGroups(rows, 16), args);
      if (!r) state.SkipWithError("insert failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainMultiRowInsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A port that streams the snapshot and answers no avatars, so that only the snapshot run is measured.
class SnapshotOnly : public channel::gateway::testing::FakeChannel {
 public:
  using FakeChannel::FakeChannel;
  base::Chan<channel::gateway::AvatarUpdate> HydrateAvatars(const base::Context&,
                                                            const std::vector<std::string>&) override {
    base::Chan<channel::gateway::AvatarUpdate> closed;
    closed.Close();
    return closed;
  }
};

class OneChannel : public channel::gateway::ChannelFactory {
 public:
  explicit OneChannel(std::shared_ptr<channel::gateway::Channel> ch) : ch_(std::move(ch)) {}
  base::Result<std::shared_ptr<channel::gateway::Channel>> Create(const base::Uuid&,
                                                                  const channel::gateway::ChannelConfig&) override {
    // Whatever ID and config are asked for, the answer is the port whose snapshot the benchmark
    // has filled.
    return ch_;
  }

 private:
  std::shared_ptr<channel::gateway::Channel> ch_;
};

// 4,000 contacts and 1,000 groups of 20 members: 5,000 chats, 20,000 memberships.
void BM_ContactSnapshot(benchmark::State& state) {
  // Made once per call of this function and shared by its iterations: the first one writes the
  // chats of a channel new to the database, the later ones meet the rows already stored.
  const base::Uuid channelID = base::Uuid::NewV4();
  auto port = std::make_shared<SnapshotOnly>(channelID);
  for (int i = 0; i < 4000; ++i) {
    port->snapshot.push_back({.RemoteID = "55118" + std::to_string(i) + "@s.whatsapp.net", .RemoteType = "USER",
                              .Name = "Contato " + std::to_string(i)});
  }
  for (int g = 0; g < 1000; ++g) {
    channel::gateway::ContactSnapshot group{.RemoteID = "1203630" + std::to_string(g) + "@g.us",
                                            .RemoteType = "GROUP", .Name = "Grupo " + std::to_string(g)};
    for (int m = 0; m < 20; ++m) {
      // Members walk through the contacts and wrap around: group 0 holds contacts 0 to 19, group
      // 199 holds 3,980 to 3,999, and group 200 starts at 0 again. So each contact is in five
      // groups and never twice in one. The ID is spelled as in the contact loop, so that it
      // matches a contact of the snapshot.
      group.Members.push_back({.RemoteID = "55118" + std::to_string((g * 20 + m) % 4000) + "@s.whatsapp.net",
                               .IsAdmin = m == 0});
    }
    port->snapshot.push_back(std::move(group));
  }
  auto pool = channel::pool::NewChannelPool(std::make_shared<OneChannel>(port), quiet());
  (void)pool->Register(base::Context::Background(), channelID, {});
  auto remotes = std::make_shared<channel::repositories::SqliteRemoteProjectionRepository>(bench().handles, quiet());
  auto messages = std::make_shared<channel::repositories::SqliteMessageProjectionRepository>(bench().handles, quiet());
  channel::projectors::RemoteSnapshotProjector projector(pool, remotes, messages, quiet());
  tolm::gateway::core::DomainEvent<channel::events::ChannelGatewaySyncCompletePayload> ev =
      tolm::gateway::core::NewDomainEvent(channel::events::GatewaySyncComplete, channelID, "owner",
                                          channel::events::ChannelGatewaySyncCompletePayload{.ChannelID = channelID});
  for (auto _ : state) {
    auto r = projector.SyncContactSnapshot(base::Context::Background(), ev);
    // Checks the call, then that it gave a result, then the total: 4,000 contacts plus 1,000
    // groups, without the memberships.
    if (!r || !*r || (*r)->Total != 5000) state.SkipWithError("snapshot failed");
  }
  // Comes after the timed loop, while the pool and the repositories given to the projector are
  // still alive.
  projector.Stop();
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_ContactSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
