// The road of an outgoing message through the HTTP API: POST /api/messaging/messages/text on a live server over a
// real database, and the time from that POST to the daemon's integration row, through a gateway instance that
// records the sent message as the WhatsApp adapter does and the real outbox dispatcher, handlers and projectors.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json/raw.h"
#include "base/log/capture_sink.h"
#include "gateway/contracts/enums.h"
#include "gateway/core/pkg/httpserver/server.h"
#include "gateway/core/services/httprouter/router.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/services/mediator/sql_external_mediator.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"
#include "gateway/internal/channel/controllers/all_controllers.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/handlers/register.h"
#include "gateway/internal/channel/projections/projectors/phone_addresses.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"
#include "testkit/http_client.h"

namespace {

namespace ch = tolm::gateway::channel;
namespace core = tolm::gateway::core;

// Answers a send at once and stores "channel.message_sent" outside any unit of work, as the adapter does.
class RecordingSender final : public ch::gateway::testing::FakeChannel {
 public:
  RecordingSender(base::Uuid id, std::shared_ptr<ch::repositories::DomainEventRepository> events)
      : FakeChannel(id), id_(id), events_(std::move(events)) {}
  // Runs inside the POST: stores the event under the request's recipient and message type, then
  // answers. Sender, owner and content are fixed, whatever the request holds.
  base::Result<ch::gateway::SendMessageResult> SendMessage(const base::Context& ctx,
                                                           const ch::gateway::SendMessageParams& p) override {
    const base::Time now = base::Time::Now().UTC();
    // The event and the answer carry the same MessageID, while InternalMessageID is a fresh one.
    const std::string messageID = base::Uuid::NewV4().String();
    ch::events::ChannelMessageSentPayload sent{
        .ChannelID = id_, .MessageID = messageID, .InternalMessageID = base::Uuid::NewV4(), .RemoteID = p.To,
        .SenderID = "5511999990000@s.whatsapp.net", .IsGroup = false, .Timestamp = now.Unix(), .OccurredAt = now,
        .ObservedAt = now, .MessageType = p.MessageType, .Content = {R"({"text":"hello"})"}, .Platform = "WHATSAPP",
        .PlatformData = {}, .OwnerID = "owner-a"};
    auto ev = std::make_shared<const core::DomainEvent<ch::events::ChannelMessageSentPayload>>(core::NewDomainEvent(
        ch::events::MessageSent, core::EntityID(id_), core::OwnerID("owner-a"), std::move(sent)));
    (void)events_->Save(ctx, ev);
    return ch::gateway::SendMessageResult{.MessageID = messageID, .Timestamp = now.Unix(), .PersistContent = {}};
  }

 private:
  base::Uuid id_;
  std::shared_ptr<ch::repositories::DomainEventRepository> events_;
};

// Ignores the configuration and gives every channel it creates the same event repository, so their
// sent events land in one place.
class SenderFactory final : public ch::gateway::ChannelFactory {
 public:
  explicit SenderFactory(std::shared_ptr<ch::repositories::DomainEventRepository> events) : events_(events) {}
  base::Result<std::shared_ptr<ch::gateway::Channel>> Create(const base::Uuid& id,
                                                             const ch::gateway::ChannelConfig&) override {
    return std::shared_ptr<ch::gateway::Channel>(std::make_shared<RecordingSender>(id, events_));
  }

 private:
  std::shared_ptr<ch::repositories::DomainEventRepository> events_;
};

// A whole gateway in one process. The controllers, the handlers and the sender share the fixture's
// event repository, so a POST stores an event that the dispatcher picks up and passes to the
// handlers through the internal mediator; what they publish goes out through the external one.
struct LiveGateway {
  LiveGateway() {
    base::log::SetDefault(base::log::Logger(std::make_shared<base::log::CaptureSink>(), base::log::Level::kError));
    ch::errors::RegisterChannelErrorCodes();
    ch::errors::RegisterMessagingErrorCodes();
    pool = ch::pool::NewChannelPool(std::make_shared<SenderFactory>(f.events));
    // The stored channel and its entry in the pool must have the same ID, as it is also the one
    // that body() puts in each request.
    auto stored = f.Stored("bench", "owner-a", "CONNECTED", "5511999990000@s.whatsapp.net");
    channelID = stored.ID.String();
    (void)pool->Register(f.ctx, stored.ID.UUID(), {});
    // Handlers are registered before the dispatcher starts, so no event is dispatched while nobody
    // listens.
    snapshot = ch::handlers::registerDomainEventHandlers(*internal, external, f.repo, pool, f.events, f.uow, remotes,
                                                         messages, ch::projectors::NewUnchangedPhoneAddresses());
    dispatcher = core::outbox::NewSqliteOutboxDispatcher(
        f.t.store->DB(), internal, "gateway",
        core::mediator::NewSqliteWalPollingStrategy(core::mediator::kMinPollInterval, core::mediator::kMaxPollInterval));
    dispatcher->Start(f.ctx);
    router.Use(core::Recovery);
    router.Use(core::Logging);
    router.RegisterControllers(
        ch::controllers::AllControllers({.repo = f.repo, .pool = pool, .events = f.events, .uow = f.uow}));
    // Port 0 lets the system choose a free port; Port() then tells the client which one it got.
    server = core::httpserver::Server::Listen("0", {}).value();
    server->Serve(router.GetHandler());
    port = server->Port();
  }
  // Stops along the path of the work: first the server, so no new sends arrive, then the
  // dispatcher that feeds the handlers, and last the snapshot projector.
  ~LiveGateway() {
    server.reset();
    dispatcher->Stop();
    snapshot->Stop();
  }
  // Counts the rows that the external mediator writes under its source name, "integration"; -1
  // tells a failed query from an empty table.
  int64_t IntegrationRows() {
    auto row = f.t.db().QueryRow(f.ctx, "SELECT count(*) FROM shared_outbox WHERE source = 'integration'");
    return row ? *row->GetInt64(0) : -1;
  }

  // Declared first because the initialisers of the members below read its store and pool; it is
  // also destroyed last, after what uses them.
  ch::usecases::testing::UseCaseFixture f;
  std::shared_ptr<ch::pool::ChannelPoolImpl> pool;
  std::shared_ptr<ch::repositories::SqliteRemoteProjectionRepository> remotes =
      std::make_shared<ch::repositories::SqliteRemoteProjectionRepository>(f.t.pool);
  std::shared_ptr<ch::repositories::SqliteMessageProjectionRepository> messages =
      std::make_shared<ch::repositories::SqliteMessageProjectionRepository>(f.t.pool);
  std::shared_ptr<core::mediator::ChannelMediator> internal = core::mediator::NewChannelMediator();
  std::shared_ptr<core::mediator::SqlExternalMediator> external =
      std::make_shared<core::mediator::SqlExternalMediator>(f.t.store->DB(), "integration", nullptr, true);
  // This one, the pool, the snapshot projector and the server stay empty until the constructor
  // body fills them, since they need the steps before them.
  std::shared_ptr<core::outbox::SqliteOutboxDispatcher> dispatcher;
  std::shared_ptr<ch::projectors::RemoteSnapshotProjector> snapshot;
  core::HttpRouter router;
  std::unique_ptr<core::httpserver::Server> server;
  int port = 0;
  std::string channelID;
};

// The channel is pasted in without JSON escaping, which suits the text of a UUID: hexadecimal
// digits and hyphens.
std::string body(const std::string& channel) {
  return R"({"channelId":")" + channel + R"(","remoteId":"5511999990001@s.whatsapp.net","text":"hello"})";
}

// One client, one request after the other: the HTTP round trip of a send (decode, channel check, send, answer).
void BM_SendTextRoundTrip(benchmark::State& state) {
  // Built before the loop, so starting the gateway is not part of the measured time.
  LiveGateway gw;
  const std::string b = body(gw.channelID);
  for (auto _ : state) {
    auto r = testkit::HttpDo(gw.port, "POST", "/api/messaging/messages/text", {}, b);
    if (r.status != 201) state.SkipWithError("send failed");
  }
}
// The server works on other threads, so the client's CPU time would leave out most of a round
// trip; wall-clock time covers it.
BENCHMARK(BM_SendTextRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From the POST to the row "integration.channel_message.received" in the daemon's lane: the answer, the event's
// storage, the dispatcher's wake-up, both projectors and the publish.
void BM_PostToIntegrationRow(benchmark::State& state) {
  LiveGateway gw;
  const std::string b = body(gw.channelID);
  for (auto _ : state) {
    // Read before the POST, because the row may already be there when the answer arrives. With 7
    // rows before, the wait below ends once the count reads 8.
    const int64_t before = gw.IntegrationRows();
    auto r = testkit::HttpDo(gw.port, "POST", "/api/messaging/messages/text", {}, b);
    if (r.status != 201) state.SkipWithError("send failed");
    // Each iteration gets ten seconds of its own, on a clock that changes to the system time do
    // not move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gw.IntegrationRows() == before) {
      // The polling is part of the measured time, so a result can run over by about the length of
      // this sleep and one count query.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("no integration row");
        // Leaves only the polling loop; the error set just before is what ends the benchmark's own
        // loop.
        break;
      }
    }
  }
}
BENCHMARK(BM_PostToIntegrationRow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
