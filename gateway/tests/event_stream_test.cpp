// The event stream over a real socket, fed by the real pipeline: events stored in a unit of work travel through
// the outbox dispatcher and the internal mediator, integration events through the external mediator.
#include <gtest/gtest.h>

#include "base/json/raw.h"
#include "base/sqlite/test_temp_dir.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/repositories/sqlite_domain_event_repository.h"
#include "gateway/core/services/mediator/sql_external_mediator.h"
#include "gateway/core/services/mediator/sqlite_wal_polling_strategy.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"
#include "gateway/internal/shared/controllers/listen_events/listen_events.h"
#include "gateway/tests/frame_fixture.h"
#include "testkit/eventually.h"
#include "testkit/sse_client.h"

namespace tolm::gateway::testing {
namespace {

using base::json::RawJson;
using base::sqlite::testing::TempDir;

// Domain events go from commit() through the store to the dispatcher, then to the internal
// mediator and the controller. Integration events reach the same controller through the external
// mediator, which shares the database but has a polling strategy of its own.
class EventStreamTest : public FrameTest {
 protected:
  void SetUp() override {
    // Runs first so that the capturing logger is already the default when the store, mediators and
    // dispatcher are built.
    FrameTest::SetUp();
    core::sqlite::MigrationOptions quiet;
    quiet.logger = base::log::Logger(logs_);
    store = core::sqlite::NewSqliteStore(dir.File("data"), quiet).value();
    external = core::mediator::NewSqlExternalMediatorWithoutIngress(
        store->DB(), "integration",
        core::mediator::NewSqliteWalPollingStrategy(core::mediator::kMinPollInterval, core::mediator::kMaxPollInterval));
    // "gateway" is the same name repo() gives the repository, while the external mediator works
    // under "integration"; keep the two uses of "gateway" equal.
    dispatcher = core::outbox::NewSqliteOutboxDispatcher(store->DB(), internal, "gateway", wake);
    // A 50 ms ping lets a test see one quickly, and bounds how long a departed client can go
    // unnoticed on an idle stream.
    controller = shared::controllers::NewListenEventsController(
        internal, external, {.pingInterval = std::chrono::milliseconds(50)});
    Serve({controller});
    dispatcher->Start({});
  }
  void TearDown() override {
    // The dispatcher stops while the store is still open, then the base class takes the server
    // down, and the store closes last because the others work on its database.
    dispatcher->Stop();
    FrameTest::TearDown();
    (void)store->Close();
  }

  // Stores the events in one unit of work, as a use case does.
  void commit(const std::vector<std::string>& names) {
    // The callback's context is handed on to SaveAll, so the events belong to this unit of work,
    // and a failed save comes back as its status.
    ASSERT_TRUE(uow()->Execute({}, [&](const base::Context& tx) -> base::Status {
      std::vector<core::repositories::DomainEventPtr> evs;
      for (const auto& n : names) {
        evs.push_back(std::make_shared<core::DomainEvent<RawJson>>(
            core::NewDomainEvent(n, base::Uuid::NewV4(), "owner-1", RawJson{R"({"seq":)" + std::to_string(seq++) + "}"})));
      }
      return repo()->SaveAll(tx, evs);
    }));
  }
  std::shared_ptr<core::unitofwork::UnitOfWork> uow() { return core::unitofwork::NewSqliteUnitOfWork(store->DB(), wake); }
  std::shared_ptr<core::repositories::DomainEventRepository> repo() {
    return core::repositories::NewSqliteDomainEventRepository(store, "gateway");
  }

  // Declared before the store, so it is destroyed after the fixture's own pointers to what lives
  // in the directory.
  TempDir dir;
  // Runs on across commits within a test and starts at 0 for each, since every test gets a new
  // fixture.
  int seq = 0;
  std::shared_ptr<core::sqlite::SqliteStore> store;
  // Shared by the units of work and the dispatcher, and built with the fixture so that SetUp can
  // already pass it on.
  std::shared_ptr<core::mediator::SqliteWalPollingStrategy> wake =
      core::mediator::NewSqliteWalPollingStrategy(core::mediator::kMinPollInterval, core::mediator::kMaxPollInterval);
  std::shared_ptr<core::mediator::ChannelMediator> internal = core::mediator::NewChannelMediator();
  std::shared_ptr<core::mediator::SqlExternalMediator> external;
  std::shared_ptr<core::outbox::SqliteOutboxDispatcher> dispatcher;
  std::shared_ptr<shared::controllers::ListenEventsController> controller;
};

TEST_F(EventStreamTest, StreamsStoredWhitelistedEventsAndIntegrationEventsButNothingElse) {
  testkit::SseClient client(port_, "/api/events");
  const std::string head = client.Head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: keep-alive\r\n"), std::string::npos) << head;
  // Equality, not a search: the greeting has to be the first thing in the body.
  ASSERT_EQ(client.ReadUntil("\n\n"), ": connected\n\n");
  ASSERT_TRUE(client.ReadUntil(": ping\n\n"));

  // The payloads are numbered 0 to 3 in this order, so the two names expected on the stream carry
  // 1 and 3.
  commit({"channel.message_sent", "channel.message_received", "channel.remote_updated", "channel.sync_completed"});
  auto integration = core::NewIntegrationEvent("integration.channel.connected", "owner-1", RawJson{R"({"x":true})"});
  ASSERT_TRUE(external->Publish({}, integration));

  std::string seen;
  // Text piles up over the polls, so a frame split between two reads still counts. Three frames
  // are due: two domain events and one integration event.
  ASSERT_TRUE(testkit::EventuallyWithin(std::chrono::seconds(10), [&] {
    seen += client.Drain(std::chrono::milliseconds(20));
    size_t frames = 0;
    for (size_t at = seen.find("data: "); at != std::string::npos; at = seen.find("data: ", at + 1)) ++frames;
    return frames >= 3;
  })) << seen;
  // Reads a little longer after the third frame, so that an unwanted event arriving late would
  // still be caught by the absence checks below.
  seen += client.Drain(std::chrono::milliseconds(200));
  EXPECT_NE(seen.find("data: " + integration.MarshalJSON().value() + "\n\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("name":"channel.message_received","payload":{"seq":1}})" "\n\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("name":"channel.sync_completed","payload":{"seq":3}})"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("channel.message_sent"), std::string::npos);
  EXPECT_EQ(seen.find("channel.remote_updated"), std::string::npos);
  // Every data frame is one line of JSON.
  for (size_t at = seen.find("data: "); at != std::string::npos; at = seen.find("data: ", at + 1)) {
    // For a frame cut off at the end of the text, end is npos and substr takes whatever is left.
    const size_t end = seen.find("\n\n", at);
    EXPECT_EQ(seen.substr(at, end - at).find('\n'), std::string::npos);
  }
}

TEST_F(EventStreamTest, AClientThatLeavesFreesItsSlot) {
  {
    testkit::SseClient a(port_, "/api/events");
    testkit::SseClient b(port_, "/api/events");
    ASSERT_TRUE(a.ReadUntil(": connected\n\n"));
    ASSERT_TRUE(b.ReadUntil(": connected\n\n"));
    EXPECT_EQ(controller->Clients(), 2u);
    a.Close();
    // The server learns of it when writing to it next (a ping at the latest).
    ASSERT_TRUE(testkit::Eventually([&] { return controller->Clients() == 1; }));
    // Sent once the first client's slot is free, to show that its departure leaves the other
    // stream working.
    commit({"channel.presence_updated"});
    EXPECT_TRUE(b.ReadUntil("channel.presence_updated"));
  }
  // The second client left with the end of the scope above, without an explicit Close.
  ASSERT_TRUE(testkit::Eventually([&] { return controller->Clients() == 0; }));
}

}  // namespace
}  // namespace tolm::gateway::testing
