// Inbound text messages through the gateway: a peer's "message" nodes injected
// by the scripted service into the real channel of the test build of
// tolm-gateway, timed from the first node to the last
// "channel.message_received" outbox row; beside its floor, the decryption,
// MapEvent and SaveAll (in one transaction per message) of the same kind of
// messages called in this process.
// With --ratios prints the row for bench/ratios (medians of alternating
// rounds).
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "base/uuid.h"
#include "bench/benchmark_main.h"
#include "bench/ratio_row.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"
#include "gateway/tests/whatsapp/real_channel_rig.h"
#include "pellix/types/events/events.h"

namespace {

using Clock = std::chrono::steady_clock;
using pellix::types::JID;
using tolm::gateway::testing::RealChannelRig;
namespace mapper = tolm::gateway::channel::whatsapp::mapper;

constexpr int kMessages = 500;  // per round
constexpr int kWindow = 32;
constexpr int kRounds = 7;
const char* const kPeerUser = "5511977776666";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "whatsapp_inbound_bench: %s\n", what.c_str());
  std::exit(1);
}

WAWebProtobufsE2E::Message Text(int i) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation("Oi! Tudo bem? Chego às 18h, mensagem número " + std::to_string(i));
  return m;
}

std::string MessageID(int round, int i) { return "3EB0" + std::to_string(round) + "I" + std::to_string(i); }

// The gateway's side: one paired channel and one peer for every round.
class ThroughGateway : public RealChannelRig {
 public:
  ThroughGateway() {
    gw_ = Start();
    if (port_ <= 0) Die("the gateway did not serve");
    auto id = PairChannel(*gw_, "inbound bench");
    if (!id) Die("pairing: " + id.error().Text());
    channel_ = *id;
    auto peer = NewPeer(pellix::types::NewJID(kPeerUser, pellix::types::DefaultUserServer));
    if (!peer) Die("peer: " + peer.error().Text());
    peer_ = *peer;
    db_ = DB();
  }

  // Seconds from the first of n injected nodes to the n-th received-message row
  // of the outbox.
  double Round(int round, int n) {
    std::vector<pellix::binary::Node> nodes;
    nodes.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto node = MessageNode(*peer_, Text(i), MessageID(round, i));
      if (!node) Die("encrypt: " + node.error().Text());
      nodes.push_back(std::move(*node));
    }
    const int64_t before = Count("SELECT coalesce(max(rowid), 0) FROM shared_outbox");
    const std::string rows = "SELECT count(*) FROM shared_outbox WHERE rowid > " + std::to_string(before) +
                             " AND name = 'channel.message_received' AND entity_id = '" + channel_ + "'";
    // At most kWindow messages in flight, as peers keep a stream busy: what is timed is the gateway's steady rate,
    // not how a burst of a thousand nodes queues up in the client.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    int injected = 0;
    for (int64_t arrived = 0; (arrived = Count(rows)) < n;) {
      while (injected < n && injected - arrived < kWindow) {
        if (!service_.Inject(nodes[injected++])) Die("inject failed");
      }
      if (Clock::now() > deadline) {
        DumpLog();
        Die("only " + std::to_string(arrived) + " of " + std::to_string(n) + " messages arrived");
      }
      (void)gw_->ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(5));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  int64_t Count(const std::string& sql) { return tolm::gateway::testing::Count(*db_, sql); }

  // The gateway's last log lines, to tell why a round did not finish.
  void DumpLog() const { std::fputs(gw_->Tail(60).c_str(), stderr); }

  std::unique_ptr<tolm::gateway::testing::GatewayProcess> gw_;
  std::string channel_;
  std::shared_ptr<testkit::FakeDevice> peer_;
  std::shared_ptr<base::sqlite::Database> db_;
};

// The floor: a receiving device decrypts each node, the message is mapped and
// its events saved to a gateway database, one message after the other and each
// message's event and outbox rows in one transaction, as the channel does it.
class InProcess {
 public:
  InProcess() {
    auto rx = testkit::FakeDevice::New(pellix::types::NewJID("5511988887777", pellix::types::DefaultUserServer));
    auto tx = testkit::FakeDevice::New(pellix::types::NewJID(kPeerUser, pellix::types::DefaultUserServer));
    if (!rx || !tx) Die("fake devices");
    rx_ = *rx;
    tx_ = *tx;
    if (auto s = tx_->StartSession(rx_->DeviceJID(), testkit::BundleOf(rx_->Store(), 0, std::nullopt)); !s) {
      Die("session: " + s.error().Text());
    }
    tolm::gateway::core::sqlite::MigrationOptions options;
    options.logger = base::log::Logger(std::make_shared<base::log::CaptureSink>(), base::log::Level::kInfo);
    auto store = tolm::gateway::core::sqlite::NewSqliteStore(dir_.File("floor"), options);
    if (!store) Die("store: " + store.error().Text());
    store_ = *store;
    repo_ = tolm::gateway::core::repositories::NewSqliteDomainEventRepository(store_, "gateway");
    uow_ = tolm::gateway::core::unitofwork::NewSqliteUnitOfWork(store_->DB(), nullptr);
  }

  double Round(int round, int n) {
    std::vector<pellix::binary::Node> nodes;
    nodes.reserve(n);
    for (int i = 0; i < n; ++i) {
      const std::string bytes = Text(i).SerializeAsString();
      auto node = tx_->Message(rx_->DeviceJID(), pellix::AsBytes(bytes), MessageID(round, i));
      if (!node) Die("encrypt: " + node.error().Text());
      nodes.push_back(std::move(*node));
    }
    const auto start = Clock::now();
    for (const auto& node : nodes) Receive(node);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void Receive(const pellix::binary::Node& node) {
    auto attrs = node.AttrGetter();
    const JID from = attrs.JID("from");
    auto plain = rx_->Decrypt(from, node.GetChildByTag({"enc"}));
    if (!plain) Die("decrypt: " + plain.error().Text());
    pellix::events::Message m;
    m.Info.Chat = from.ToNonAD();
    m.Info.Sender = from;
    m.Info.ID = attrs.String("id");
    m.Info.Type = attrs.String("type");
    m.Info.Timestamp = attrs.GetUnixTime("t", true).first;
    m.Message = std::make_shared<WAWebProtobufsE2E::Message>();
    if (!m.Message->ParseFromArray(plain->data(), static_cast<int>(plain->size()))) Die("parse");
    const auto event = pellix::events::Event::Make(std::move(m));
    const auto mapped = mapper::MapEvent(tolm::gateway::testing::kE2EOwner, &rx_->Store(), nullptr, event, instance_);
    if (mapped.empty()) Die("nothing mapped");
    auto saved = uow_->Execute(base::Context::Background(),
                               [&](const base::Context& tx) { return repo_->SaveAll(tx, mapped); });
    if (!saved) Die("save: " + saved.error().Text());
  }

  base::sqlite::testing::TempDir dir_;
  std::shared_ptr<testkit::FakeDevice> rx_;
  std::shared_ptr<testkit::FakeDevice> tx_;
  std::shared_ptr<tolm::gateway::core::sqlite::SqliteStore> store_;
  std::shared_ptr<tolm::gateway::core::repositories::SqliteDomainEventRepository> repo_;
  std::shared_ptr<tolm::gateway::core::unitofwork::SqliteUnitOfWork> uow_;
  base::Uuid instance_ = base::Uuid::NewV4();
};

template <class Side>
void Inbound(benchmark::State& state) {
  Side side;
  int round = 0;
  for (auto _ : state) state.SetIterationTime(side.Round(round++, kMessages));
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(Inbound<ThroughGateway>)->Name("InboundTextThroughGateway")->UseManualTime()->Iterations(kRounds);
BENCHMARK(Inbound<InProcess>)->Name("InboundTextDecryptMapSave")->UseManualTime()->Iterations(kRounds);

int Ratios() {
  ThroughGateway ours;
  InProcess floor;
  bench::Rounds rounds;
  for (int r = 0; r < kRounds; ++r) {
    const double o = kMessages / ours.Round(r, kMessages);
    rounds.Add(o, kMessages / floor.Round(r, kMessages));
  }
  bench::PrintThroughputRatio("whatsapp_inbound_text", rounds, 0.5);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv, Ratios); }
