/*
 * Exercises the channel handlers against a SQLite database: events with hand-written JSON go in,
 * and the stored status, the stored domain events and the integration rows of shared_outbox are
 * read back. The fixture registers the handlers on one mediator before each test. A test then
 * either stores an event and drains the dispatcher, which takes the path through the outbox, or
 * hands the event straight to the mediator or a handler to see the returned error or to deliver
 * one identifier twice. Both ways write to the same tables, so expected counts include what
 * earlier steps of the same test left there. Payloads are compared as text, which makes the order
 * of their members part of what is tested.
 */
#include <gtest/gtest.h>

#include "base/json/raw.h"
#include "base/log/capture_sink.h"
#include "gateway/core/services/mediator/sql_external_mediator.h"
#include "gateway/core/services/outbox/sqlite_outbox_dispatcher.h"
#include "gateway/internal/channel/handlers/derived_event_id.h"
#include "gateway/internal/channel/handlers/handlers.h"
#include "gateway/internal/channel/handlers/register.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_projection_repository.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"

namespace tolm::gateway::channel::handlers {
namespace {

// Records the names in registration order and forwards to a real mediator.
class RecordingMediator final : public core::mediator::InternalMediator {
 public:
  explicit RecordingMediator(std::shared_ptr<core::mediator::InternalMediator> inner) : inner_(std::move(inner)) {}
  base::Status Dispatch(const base::Context& ctx, const core::DomainEventI& e) override {
    return inner_->Dispatch(ctx, e);
  }
  base::Status DispatchHandlers(const base::Context& ctx, const core::DomainEventI& e) override {
    return inner_->DispatchHandlers(ctx, e);
  }
  void RunCallbacks(const base::Context& ctx, const core::DomainEventI& e) override { inner_->RunCallbacks(ctx, e); }
  bool CommitsWithRow(std::string_view name) const override { return inner_->CommitsWithRow(name); }
  base::Status Publish(const base::Context& ctx, core::mediator::DomainEventPtr e) override {
    return inner_->Publish(ctx, std::move(e));
  }
  void Register(std::shared_ptr<core::mediator::DomainEventHandler> h) override {
    // The name has to be read before the next line moves the handler away; after the move h is
    // empty and the call would dereference null.
    names.push_back(h->EventName());
    inner_->Register(std::move(h));
  }
  void RegisterCallback(core::mediator::DomainEventCallback cb) override { inner_->RegisterCallback(std::move(cb)); }
  void Start(const base::Context& ctx) override { inner_->Start(ctx); }
  void Stop() override { inner_->Stop(); }
  std::vector<std::string> names;

 private:
  std::shared_ptr<core::mediator::InternalMediator> inner_;
};

// The use case fixture is a protected base, so that the classes TEST_F derives from this one can
// still reach its members, such as ctx, pool and events.
class HandlersTest : public ::testing::Test, protected usecases::testing::UseCaseFixture {
 protected:
  void SetUp() override {
    // The mediator, the repositories and ext are members initialised before SetUp runs, so they
    // exist when the handlers take hold of them. The returned projector is kept because TearDown
    // has to stop it.
    snapshot = registerDomainEventHandlers(mediator, ext, repo, pool, events, uow, remotes, messages,
                                           projectors::NewUnchangedPhoneAddresses());
  }
  // Stopping here comes before any member is destroyed, while the repositories and the database
  // the projector was given still exist.
  void TearDown() override { snapshot->Stop(); }

  // Stores a domain event with a hand-written payload in the domain lane, as an adapter would.
  std::string Store(const std::string& name, const std::string& payload, const base::Uuid& entity,
                    const std::string& owner = "owner-a") {
    // RawJson carries the payload as the text the test wrote, so a handler meets exactly those
    // members in that order and not a form some typed record has already normalised.
    auto ev = std::make_shared<const core::DomainEvent<base::json::RawJson>>(
        core::NewDomainEvent(name, core::EntityID(entity), core::OwnerID(owner), base::json::RawJson{payload}));
    EXPECT_TRUE(events->Save(ctx, ev));
    // The identifier is returned because the identifiers of derived events are computed from it,
    // and because it finds the event's own outbox row again.
    return ev->GetEventID();
  }
  // Runs the dispatcher until the domain lane has nothing due.
  void Drain() {
    // One pass is not enough when a handler stores a further event: a connection derives
    // channel.sync_started, which a later pass has to deliver. The limit of ten keeps an event
    // that stays due from looping the test forever.
    for (int i = 0; i < 10; ++i) {
      auto n = dispatcher->drain(ctx);
      // A failed assertion in a helper returns from the helper only, so the calling test goes on
      // after Drain and reports its own mismatches as well.
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      if (*n == 0) return;
    }
  }
  // name -> payload member of each integration row, oldest first.
  std::vector<std::pair<std::string, std::string>> Integration() {
    // Insertion order is read from rowid, which lets tests take back() as the newest row and
    // compare positions to prove which event was published first.
    auto rows = t.db().Query(ctx, "SELECT name, payload FROM shared_outbox WHERE source = 'integration' ORDER BY rowid");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : *rows) {
      std::string env = *r.GetText(1);
      const size_t at = env.find("\"payload\":");
      // Takes the text after the ten characters of the key up to the envelope's closing brace,
      // which requires payload to be the last member. For {"payload":{}} the size is 14 and at is
      // 1, so it takes 14 - 1 - 11 = 2 characters from position 11, the inner {}.
      out.emplace_back(*r.GetText(0), env.substr(at + 10, env.size() - at - 11));
    }
    return out;
  }
  // Counts stored domain events, not outbox rows, so an event shows up here whether or not the
  // dispatcher has delivered it yet.
  int Count(const std::string& name) {
    auto row = t.db().QueryRow(ctx, "SELECT count(*) FROM shared_events WHERE name = ?", name);
    return static_cast<int>(*row->GetInt64(0));
  }

  std::shared_ptr<repositories::SqliteRemoteProjectionRepository> remotes =
      std::make_shared<repositories::SqliteRemoteProjectionRepository>(t.pool);
  std::shared_ptr<repositories::SqliteMessageProjectionRepository> messages =
      std::make_shared<repositories::SqliteMessageProjectionRepository>(t.pool);
  RecordingMediator mediator{core::mediator::NewChannelMediator()};
  std::shared_ptr<core::mediator::SqlExternalMediator> ext =
      std::make_shared<core::mediator::SqlExternalMediator>(t.store->DB(), "integration", nullptr, true);
  // The mediator is a plain member, so the shared pointer gets a deleter that does nothing; the
  // usual one would delete an object that was never allocated on its own. The dispatcher is
  // declared after the mediator and is therefore destroyed before it.
  std::shared_ptr<core::outbox::SqliteOutboxDispatcher> dispatcher = core::outbox::NewSqliteOutboxDispatcher(
      t.store->DB(), std::shared_ptr<core::mediator::InternalMediator>(&mediator, [](auto*) {}), "gateway", nullptr);
  std::shared_ptr<projectors::RemoteSnapshotProjector> snapshot;
};

// Several names occur more than once, and their handlers run in the order of registration. For
// channel.message_received the publishing handler comes before the two projectors, while for
// channel.message_sent it comes after them, so moving a registration changes what the daemon hears
// when a projector fails.
TEST_F(HandlersTest, RegistrationOrderFixesTheOrderPerName) {
  const std::vector<std::string> want = {
      "channel.channel_created", "channel.channel_deleted", "channel.gateway_connected",
      "channel.gateway_disconnected", "channel.gateway_logged_out", "channel.message_received",
      "channel.message_delivered", "channel.message_seen", "channel.gateway_platform_event",
      "channel.gateway_connected", "channel.gateway.history_sync", "channel.gateway.sync_complete",
      "channel.sync_started", "channel.sync_progress", "channel.sync_completed", "channel.presence_updated",
      "channel.chat_presence_updated", "channel.remote_updated", "channel.remote_created", "channel.remote_deleted",
      "channel.remotes_synced", "channel.messages_synced", "channel.membership_added", "channel.membership_removed",
      // MessageProjector
      "channel.message_received", "channel.message_sent", "channel.message_edited", "channel.message_deleted",
      "channel.message_delivered", "channel.message_seen",
      // RemoteProjector
      "channel.remote_created", "channel.remote_deleted", "channel.remote_updated", "channel.remote_pinned",
      "channel.remote_unpinned", "channel.remote_archived", "channel.remote_unarchived", "channel.remote_muted",
      "channel.remote_unmuted", "channel.remote_marked_as_unread", "channel.remote_chat_seen",
      "channel.message_received", "channel.message_sent", "channel.message_deleted",
      // MessageSentHandler, MembershipProjector, RemoteSnapshotSyncedHandler
      "channel.message_sent", "channel.membership_added", "channel.membership_removed",
      "channel.gateway.sync_complete"};
  // The whole list is compared, not just the order within a name, so adding, removing or moving
  // any registration means updating it here too.
  EXPECT_EQ(mediator.names, want);
}

TEST_F(HandlersTest, DerivedIdentifiersMatchIndependentVectors) {
  // Computed with Python: uuid.uuid5(uuid.NAMESPACE_OID, "<source id>\u2192<derived name>").
  struct Vector {
    const char* source;
    const char* name;
    const char* want;
  };
  // The first two vectors share the source and differ in the name, the third repeats a name with
  // another source. Together they show that both inputs reach the identifier.
  for (const auto& v : {Vector{"0f8c5f7e-1d2b-4c3a-9e8f-7a6b5c4d3e2f", "channel.sync_started",
                               "193de558-7414-58a0-ad71-e0f254ab00d4"},
                        Vector{"0f8c5f7e-1d2b-4c3a-9e8f-7a6b5c4d3e2f", "channel.sync_completed",
                               "add7569c-199d-5537-8bcd-4a4d885e0f2d"},
                        Vector{"1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d", "channel.sync_started",
                               "9135b380-5fb9-546a-85fe-a15f89988c70"}}) {
    core::DomainEvent<base::json::RawJson> source;
    // Nothing but the identifier is set on the source: entity, owner, payload and time have no
    // part in the derivation, which is what lets a rebuilt event give the same result.
    source.ID = *base::Uuid::Parse(v.source);
    auto [id, ok] = derivedEventID(source, v.name);
    EXPECT_TRUE(ok);
    EXPECT_EQ(id.String(), v.want);
  }
  // An event that offers no identifier keeps the one it was built with.
  struct Bare final : core::DomainEventI {
    base::Uuid GetEntityID() const override { return {}; }
    std::string GetEventName() const override { return "x"; }
    std::string GetOwnerID() const override { return ""; }
  };
  // The flag, not the zero identifier alone, tells the caller that nothing could be derived and
  // that the new event must keep its own identifier.
  auto [zero, ok] = derivedEventID(Bare{}, "channel.sync_started");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(zero.IsZero());
}

TEST_F(HandlersTest, ConnectionStoresTheStatusPublishesAndDerivesSyncOnce) {
  auto ch = Stored("sales", "owner-a", "CONNECTING");
  const std::string id = ch.ID.String();
  auto live = Pooled(ch, "CONNECTED");  // the live instance reports no account address: stored empty, unchanged
  // The same string serves as the source payload and as the expected published one, so the members
  // must stand in the order in which the handler's record writes them.
  const std::string connected = R"({"channelId":")" + id + R"(","platform":"WHATSAPP","ownerId":"owner-a"})";
  const std::string sourceID = Store("channel.gateway_connected", connected, ch.ID.UUID());
  // This takes more than one step: the connection stores the status, publishes its notice and
  // derives channel.sync_started, and delivering that derived event publishes the second
  // integration row.
  Drain();
  EXPECT_EQ(StoredStatus(id), "CONNECTED");
  auto rows = Integration();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"integration.channel.connected", connected}));
  EXPECT_EQ(rows[1].first, "integration.channel.sync_started");
  auto derived = t.db().QueryRow(ctx, "SELECT id FROM shared_events WHERE name = 'channel.sync_started'");
  // The expected identifier comes from an event that has only the source's identifier, so the
  // stored row is checked against the derivation and not against a copy of itself.
  EXPECT_EQ(*derived->GetText(0), derivedEventID(*std::make_shared<core::DomainEvent<base::json::RawJson>>([&] {
              core::DomainEvent<base::json::RawJson> e;
              e.ID = *base::Uuid::Parse(sourceID);
              return e;
            }()), "channel.sync_started").first.String());

  // The same event delivered again: one more status change, but neither a second notice for the daemon nor a
  // second sync_started.
  auto again = std::make_shared<core::DomainEvent<base::json::RawJson>>();
  // Reusing the source's identifier is what makes this a redelivery. With a fresh one the derived
  // identifiers would differ too, and a second notice and a second channel.sync_started would be
  // stored.
  again->ID = *base::Uuid::Parse(sourceID);
  again->EntityID = ch.ID.UUID();
  again->OwnerID = "owner-a";
  again->Name = "channel.gateway_connected";
  again->Payload = {connected};
  // Dispatched directly, because the outbox already holds the source row as processed and would
  // not deliver it again.
  ASSERT_TRUE(mediator.Dispatch(ctx, *again));
  // The status event is stored anew on each delivery, so it counts two, while the derived events
  // below fall on identifiers that are already stored and stay at one row each.
  EXPECT_EQ(Count("channel.channel_connected"), 2);
  EXPECT_EQ(Count("channel.sync_started"), 1);
  EXPECT_EQ(Integration().size(), 2u);
}

TEST_F(HandlersTest, AStatusEventOfAChannelThatNoLongerExistsIsDoneWith) {
  auto logs = std::make_shared<base::log::CaptureSink>();
  // The default logger is shared by the whole process, so it is saved here and put back
  // afterwards; otherwise later tests would go on writing into this sink.
  const base::log::Logger previous = base::log::Default();
  base::log::SetDefault(base::log::Logger(logs));
  struct Case {
    std::string name, label;
  };
  // The label is the beginning of the handler's log message and differs from the event name: a
  // logout arrives as channel.gateway_logged_out and is logged as channel_logged_out.
  const std::vector<Case> cases{{"channel.gateway_connected", "channel_connected"},
                                {"channel.gateway_disconnected", "channel_disconnected"},
                                {"channel.gateway_logged_out", "channel_logged_out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new identifier that was never stored stands in for a deleted channel, since the handler
    // finds no row in either case.
    const base::Uuid gone = base::Uuid::NewV4();
    auto event = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
        c.name, core::EntityID(gone), core::OwnerID("owner-a"),
        base::json::RawJson{R"({"channelId":")" + gone.String() + R"(","platform":"WHATSAPP","ownerId":"owner-a"})"}));
    // Success is the point here: an error would make the outbox try the event again, although no
    // retry can bring the channel back.
    EXPECT_TRUE(mediator.Dispatch(ctx, *event).has_value());
    auto lines = logs->WithMessage(c.label + ": channel no longer exists, event skipped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, base::log::Level::kDebug);
    // The channel's identifier must be the first attribute and be held as a string; std::get
    // throws when the variant holds another type.
    EXPECT_EQ(std::get<std::string>(lines[0].attrs[0].value), gone.String());
  }
  base::log::SetDefault(previous);
  // No status was stored and nothing went to the daemon.
  EXPECT_EQ(Count("channel.channel_connected") + Count("channel.channel_disconnected"), 0);
  EXPECT_TRUE(Integration().empty());
}

// A disconnection that the gateway's own stop caused leaves the stored channel live, so that the next start
// reconnects it; any other disconnection stores it disconnected. The daemon hears of both.
TEST_F(HandlersTest, AStopsDisconnectionKeepsTheStoredStatusAndOthersStoreItDisconnected) {
  struct Case {
    const char* name;
    const char* platformData;  // inside the payload, or nothing
    const char* want;
  };
  // The last case has the gatewayStop member but sets it to false, so a handler that only looked
  // for the key would wrongly keep that channel CONNECTED.
  const Case cases[] = {
      {"the gateway's stop", R"(,"platformData":{"gatewayStop":true})", "CONNECTED"},
      {"the platform's", "", "DISCONNECTED"},
      {"platform data of another kind", R"(,"platformData":{"gatewayStop":false})", "DISCONNECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its own channel, so the status one case leaves behind cannot decide the
    // next.
    auto ch = Stored(std::string("sales ") + c.name, "owner-a", "CONNECTED");
    // The platformData fragment brings its own leading comma, so the text around it is the same
    // for each case and the result stays valid JSON.
    const std::string payload = R"({"channelId":")" + ch.ID.String() + R"(","platform":"WHATSAPP")" +
                                c.platformData + R"(,"ownerId":"owner-a"})";
    // Integration rows pile up over the cases, so each case is measured against the count before
    // it and not against a fixed number.
    const size_t before = Integration().size();
    Store("channel.gateway_disconnected", payload, ch.ID.UUID());
    Drain();
    EXPECT_EQ(StoredStatus(ch.ID.String()), c.want);
    auto rows = Integration();
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{"integration.channel.disconnected", payload}));
  }
  // Two of the three cases change the status and store this event. The gateway's own stop
  // publishes to the daemon but stores no status change, so the count is not three.
  EXPECT_EQ(Count("channel.channel_disconnected"), 2);
}

// A disconnection or logout tells the status only of the connection it ended: once a connect or restart began a
// later one (its event stored after it), it leaves the status to that connection. The stop's disconnection keeps
// only what the next start reconnects.
TEST_F(HandlersTest, ADisconnectionAppliesOnlyToTheConnectionItBelongsTo) {
  struct Case {
    const char* name;
    const char* status;       // stored before the events
    const char* ownerRemote;  // stored before the events
    const char* event;
    const char* platformData;  // and the other members the event's payload has
    bool connectingAfter;  // a connect or restart stored its connecting event after the disconnection
    const char* want;
  };
  // The two stop cases differ only in the stored ownerRemote, and that decides the outcome: a
  // first pairing has no account to reconnect and ends DISCONNECTED, a reconnection stays
  // CONNECTING. The two logouts likewise part on whether a connecting event follows.
  const Case cases[] = {
      {"a restart's disconnection of the old instance", "CONNECTING", "55@s.whatsapp.net",
       "channel.gateway_disconnected", "", true, "CONNECTING"},
      {"a logout followed by a connect", "CONNECTING", "55@s.whatsapp.net", "channel.gateway_logged_out",
       R"(,"reason":"401")", true, "CONNECTING"},
      {"a logout", "CONNECTED", "55@s.whatsapp.net", "channel.gateway_logged_out", R"(,"reason":"401")", false,
       "DISCONNECTED"},
      {"the stop of a first pairing", "CONNECTING", "", "channel.gateway_disconnected",
       R"(,"platformData":{"gatewayStop":true})", false, "DISCONNECTED"},
      {"the stop of a reconnection", "CONNECTING", "55@s.whatsapp.net", "channel.gateway_disconnected",
       R"(,"platformData":{"gatewayStop":true})", false, "CONNECTING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = Stored(std::string("sales ") + c.name, "owner-a", c.status, c.ownerRemote);
    Store(c.event,
          R"({"channelId":")" + ch.ID.String() + R"(","platform":"WHATSAPP")" + c.platformData +
              R"(,"ownerId":"owner-a"})",
          ch.ID.UUID());
    // Both events are stored before the drain. The connecting event must already be there when the
    // disconnection is handled, because its later place is what shows that a newer connection has
    // begun; draining in between would store DISCONNECTED first.
    if (c.connectingAfter) {
      // No registered handler listens to this name, so the event does not touch the status itself.
      // It matters only as a stored row that the other handler can find.
      Store("channel.channel_connecting", R"({"channelId":")" + ch.ID.String() + R"(","ownerId":"owner-a"})",
            ch.ID.UUID());
    }
    Drain();
    EXPECT_EQ(StoredStatus(ch.ID.String()), c.want);
  }
}

// A message of a channel that is not pooled says so once, not once per message, until the channel is pooled again.
TEST_F(HandlersTest, AChannelMissingFromThePoolIsToldOncePerAbsence) {
  auto logs = std::make_shared<base::log::CaptureSink>();
  const base::log::Logger previous = base::log::Default();
  base::log::SetDefault(base::log::Logger(logs));
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  auto other = Stored("support", "owner-a", "CONNECTED");
  // Each call gets its own message number and a new internal identifier, so the events are
  // separate messages and the single warning cannot come from a repeated message being dropped.
  auto received = [&](const entities::Channel& c, int n) {
    Store("channel.message_received",
          R"({"channelId":")" + c.ID.String() + R"(","messageId":"M)" + std::to_string(n) +
              R"(","internalMessageId":")" + base::Uuid::NewV4().String() +
              R"(","remoteId":"5511@s.whatsapp.net","senderId":"5511@s.whatsapp.net","fromMe":false,)"
              R"("author":"HUMAN","isGroup":false,"timestamp":1714979289,)"
              R"("occurredAt":"2024-05-06T07:08:09Z","observedAt":"2024-05-06T07:08:09Z",)"
              R"("messageType":"TEXT","platform":"WHATSAPP","ownerId":"owner-a"})",
          c.ID.UUID());
  };
  for (int i = 0; i < 5; ++i) received(ch, i);
  for (int i = 0; i < 3; ++i) received(other, 10 + i);
  Drain();
  const char* warning = "message_received: channel not in pool, IsGroup may be inaccurate";
  // Eight messages give two warnings, one for each absent channel: the five of the first and the
  // three of the second are told apart by channel, not counted together.
  EXPECT_EQ(logs->WithMessage(warning).size(), 2u);
  Pooled(ch, "CONNECTED");
  // This message is handled while the channel is pooled, which ends the first absence and adds no
  // warning.
  received(ch, 20);
  Drain();
  // Removing the channel begins a second absence. Messages 21 and 22 both fall into it and add one
  // warning between them, which brings the total from two to three.
  pool->Remove(ch.ID.UUID());
  received(ch, 21);
  received(ch, 22);
  Drain();
  base::log::SetDefault(previous);
  EXPECT_EQ(logs->WithMessage(warning).size(), 3u);
}

// The stop ends the handlers' context: what that cuts short is said at debug level, a real failure keeps its line.
TEST_F(HandlersTest, AFailureThatIsTheStopsCancellationIsNoErrorLine) {
  auto logs = std::make_shared<base::log::CaptureSink>();
  const base::log::Logger previous = base::log::Default();
  base::log::SetDefault(base::log::Logger(logs));
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  auto received = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
      "channel.message_received", core::EntityID(ch.ID), core::OwnerID("owner-a"),
      base::json::RawJson{R"({"channelId":")" + ch.ID.String() +
                          R"(","messageId":"M1","internalMessageId":"9b2f3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",)"
                          R"("remoteId":"5511@s.whatsapp.net","senderId":"5511@s.whatsapp.net","fromMe":false,)"
                          R"("author":"HUMAN","isGroup":false,"timestamp":1714979289,)"
                          R"("occurredAt":"2024-05-06T07:08:09Z","observedAt":"2024-05-06T07:08:09Z",)"
                          R"("messageType":"TEXT","platform":"WHATSAPP","ownerId":"owner-a"})"}));
  // The handler is built by hand and called without the mediator, so no projector runs and the
  // failure can only come from this handler's own publishing.
  MessageReceivedHandler handler(ext, pool);
  auto [stopped, stop] = ctx.WithCancel();
  // The context is cancelled before the call, so the publish fails with a cancellation every time
  // and the test depends on no timing.
  stop();
  EXPECT_FALSE(handler.Handle(stopped, *received).has_value());
  auto lines = logs->WithMessage("failed to publish message received integration event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::kDebug);

  // Clearing the sink lets the second half expect exactly one line again; the message text is the
  // same in both halves and only the level differs.
  logs->Clear();
  // This time the context is live and the database itself refuses the row, so the same handler and
  // the same event fail for a real reason.
  ASSERT_TRUE(t.db().Exec(ctx, "CREATE TRIGGER no_integration BEFORE INSERT ON shared_outbox "
                               "WHEN NEW.source = 'integration' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_FALSE(handler.Handle(ctx, *received).has_value());
  lines = logs->WithMessage("failed to publish message received integration event");
  base::log::SetDefault(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::kError);
}

TEST_F(HandlersTest, StatusFailuresComeBackSoTheOutboxRetries) {
  // A failed publish is an error, after the status was stored.
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  // The trigger refuses only rows with the integration source. The status change writes through
  // the same database, so a refusal of all rows could fail the handler before it ever came to
  // publish.
  ASSERT_TRUE(t.db().Exec(ctx, "CREATE TRIGGER no_integration BEFORE INSERT ON shared_outbox "
                               "WHEN NEW.source = 'integration' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto logout = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
      "channel.gateway_logged_out", core::EntityID(ch.ID), core::OwnerID("owner-a"),
      base::json::RawJson{R"({"channelId":")" + ch.ID.String() +
                          R"(","reason":"401: logged out from another device","platform":"WHATSAPP","ownerId":"owner-a"})"}));
  // The error has to reach the caller: the outbox tries an event again only when its dispatch
  // fails, and a swallowed one would lose the daemon's notice.
  EXPECT_FALSE(mediator.Dispatch(ctx, *logout).has_value());
  // The status is stored before the publish and, dispatched directly like this, stays stored when
  // the publish fails. A retry therefore meets a channel that is already DISCONNECTED.
  EXPECT_EQ(StoredStatus(ch.ID.String()), "DISCONNECTED");
}

TEST_F(HandlersTest, IncomingIsPublishedBeforeProjectionOwnAfter) {
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  const std::string id = ch.ID.String();
  auto live = Pooled(ch, "CONNECTED");
  // The read model refuses every write, so the projectors fail.
  ASSERT_TRUE(t.db().Exec(ctx, "CREATE TRIGGER no_messages BEFORE INSERT ON gateway_messages "
                               "BEGIN SELECT RAISE(ABORT, 'read model down'); END"));
  // The payload is cut into a common head and tail, so the cases below differ only in the members
  // between them, which are the ones the handlers fill in or replace.
  const std::string common = R"("channelId":")" + id +
                             R"(","messageId":"M1","internalMessageId":"9b2f3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",)"
                             R"("remoteId":"1203@g.us","senderId":"5511@s.whatsapp.net",)";
  const std::string tail = R"("timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z",)"
                           R"("observedAt":"2023-11-14T22:13:21Z","messageType":"TEXT","content":{"text":"hi"},)"
                           R"("platform":"WHATSAPP","ownerId":"owner-a"})";
  auto received = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
      "channel.message_received", core::EntityID(ch.ID), core::OwnerID("owner-a"),
      base::json::RawJson{"{" + common + R"("fromMe":false,"author":"HUMAN","isGroup":false,)" + tail}));
  // The dispatch fails because of the projector, yet the integration row is there: the publishing
  // handler is registered first for this name and has finished by then.
  EXPECT_FALSE(mediator.Dispatch(ctx, *received).has_value());
  EXPECT_FALSE(mediator.Dispatch(ctx, *received).has_value());  // the retry publishes the same event again
  auto rows = Integration();
  // Two dispatches leave one row, because the integration event's identifier is derived from the
  // source event and the second publish meets the row of the first.
  ASSERT_EQ(rows.size(), 1u);
  // isGroup follows the live instance's answer, not the stored flag.
  EXPECT_EQ(rows[0].second, "{" + common + R"("fromMe":false,"author":"HUMAN","isGroup":true,)" + tail);

  // The stored payload of an own message has neither fromMe nor author here; the handler adds them
  // when it publishes, as the expected text further down shows.
  auto sent = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
      "channel.message_sent", core::EntityID(ch.ID), core::OwnerID("owner-a"),
      base::json::RawJson{"{" + common + R"("isGroup":false,)" + tail}));
  // For channel.message_sent the projectors come first, and their error ends the dispatch before
  // the publishing handler is reached.
  EXPECT_FALSE(mediator.Dispatch(ctx, *sent).has_value());
  EXPECT_EQ(Integration().size(), 1u);  // nothing published for an own message the read model did not store

  ASSERT_TRUE(t.db().Exec(ctx, "DROP TRIGGER no_messages"));
  // The same event succeeds once the read model accepts writes, which is the path a retry from the
  // outbox would take.
  ASSERT_TRUE(mediator.Dispatch(ctx, *sent).has_value());
  rows = Integration();
  ASSERT_EQ(rows.size(), 2u);
  // An own message goes out under the received name, and only fromMe tells the daemon the two
  // apart. isGroup again comes from the live instance, which overrides the false in the payload.
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{
                         "integration.channel_message.received",
                         "{" + common + R"("fromMe":true,"author":"HUMAN","isGroup":true,)" + tail}));
}

// Settled in one transaction with their rows, the message handlers still take the live instance's answer, which
// they read with no lock of the pool: a transaction holding SQLite's write lock must not wait for a lock whose
// holder may be waiting for the database (test builds end the process when one does).
TEST_F(HandlersTest, MessagesSettledInABatchTakeTheLiveAnswerWithoutThePoolsLock) {
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  const std::string id = ch.ID.String();
  auto live = Pooled(ch, "CONNECTED");
  const std::string common = R"("channelId":")" + id +
                             R"(","messageId":"M1","internalMessageId":"9b2f3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",)"
                             R"("remoteId":"1203@g.us","senderId":"5511@s.whatsapp.net",)";
  const std::string tail = R"("timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z",)"
                           R"("observedAt":"2023-11-14T22:13:21Z","messageType":"TEXT","content":{"text":"hi"},)"
                           R"("platform":"WHATSAPP","ownerId":"owner-a"})";
  Store("channel.message_received", "{" + common + R"("fromMe":false,"author":"HUMAN","isGroup":false,)" + tail,
        ch.ID.UUID());
  std::string sentCommon = common;
  // The second message needs its own identifiers. Both replacements keep the length, two
  // characters for two and eight for eight, so the internal identifier remains a well-formed UUID.
  sentCommon.replace(sentCommon.find("M1"), 2, "M2");
  sentCommon.replace(sentCommon.find("9b2f3c4d"), 8, "1c2d3e4f");
  const std::string sent = "{" + sentCommon;
  Store("channel.message_sent", sent + R"("isGroup":false,)" + tail, ch.ID.UUID());
  // These two checks guard the premise: if either name did not commit with its row, the drain
  // could still give the right payloads without having tried the shared transaction at all.
  ASSERT_TRUE(mediator.CommitsWithRow("channel.message_received"));
  ASSERT_TRUE(mediator.CommitsWithRow("channel.message_sent"));
  Drain();
  auto rows = Integration();
  ASSERT_EQ(rows.size(), 2u);
  // The stored flag is false, so true in the published text proves that the live instance was
  // asked even inside the transaction, and that the handler did not fall back to the payload.
  EXPECT_EQ(rows[0].second, "{" + common + R"("fromMe":false,"author":"HUMAN","isGroup":true,)" + tail);
  EXPECT_EQ(rows[1].second, sent + R"("fromMe":true,"author":"HUMAN","isGroup":true,)" + tail);
  // Zero attempts matters as much as the processed mark: both events must settle at the first try,
  // not after a failed batch and a retry.
  auto processed = t.db().QueryRow(ctx, "SELECT count(*) FROM shared_outbox WHERE source = 'gateway' AND "
                                        "processed_at IS NOT NULL AND attempts = 0");
  EXPECT_EQ(*processed->GetInt64(0), 2);
}

TEST_F(HandlersTest, RepublishedPayloadsAreCarriedUnchanged) {
  const base::Uuid c = Stored("sales", "owner-a", "CONNECTED").ID.UUID();
  const std::string ch = c.String();
  // Source event name, integration name, payload as the daemon receives it.
  const std::vector<std::array<std::string, 3>> cases = {
      {"channel.message_delivered", "integration.channel_message.delivered",
       R"({"channelId":")" + ch + R"(","remoteId":"5511@s.whatsapp.net","senderId":"5511@s.whatsapp.net",)"
       R"("messageIds":["M1","M2"],"timestamp":1700000000,"platform":"WHATSAPP","ownerId":"owner-a"})"},
      {"channel.presence_updated", "integration.channel.presence_updated",
       R"({"channelId":")" + ch + R"(","remoteId":"5511@s.whatsapp.net","unavailable":true,"lastSeen":1700000000,)"
       R"("observedAt":"2023-11-14T22:13:20Z","ownerId":"owner-a"})"},
      {"channel.remote_updated", "integration.channel.remote_updated",
       R"({"channelId":")" + ch + R"(","remoteId":"1203@g.us","type":"GROUP","name":"Team",)"
       R"("observedAt":"2023-11-14T22:13:20Z","ownerId":"owner-a"})"},
      {"channel.remote_created", "integration.channel.remote_created",
       R"({"channelId":")" + ch + R"(","remoteId":"1203@g.us","remoteType":"GROUP","ownerId":"owner-a",)"
       R"("platform":"WHATSAPP"})"},
      {"channel.membership_removed", "integration.channel.membership_removed",
       R"({"channelId":")" + ch + R"(","groupId":"1203@g.us","memberId":"5511@s.whatsapp.net",)"
       R"("removedAt":"2023-11-14T22:13:20Z","ownerId":"owner-a"})"},
      {"channel.remotes_synced", "integration.channel.remotes_synced",
       R"({"channelId":")" + ch + R"(","ownerId":"owner-a","total":2,"inserted":2})"},
      {"channel.messages_synced", "integration.channel.messages_synced",
       R"({"channelId":")" + ch + R"(","ownerId":"owner-a","total":40,"inserted":38})"},
      {"channel.message_seen", "integration.channel_message.seen",
       R"({"channelId":")" + ch + R"(","remoteId":"5511@s.whatsapp.net","senderId":"5511@s.whatsapp.net",)"
       R"("messageIds":["M1"],"timestamp":1700000000,"self":false,"platform":"WHATSAPP","ownerId":"owner-a"})"},
      {"channel.gateway_platform_event", "integration.channel_special_platform_event.received",
       R"({"channelId":")" + ch + R"(","eventName":"qr","eventType":"qr_code_updated","platform":"WHATSAPP",)"
       R"("payload":{"code":"2@abc"},"ownerId":"owner-a"})"},
      {"channel.chat_presence_updated", "integration.channel.chat_presence_updated",
       R"({"channelId":")" + ch + R"(","chatId":"5511@s.whatsapp.net","senderId":"5511@s.whatsapp.net",)"
       R"("state":"composing","observedAt":"2023-11-14T22:13:20Z","ownerId":"owner-a"})"},
      {"channel.remote_deleted", "integration.channel.remote_deleted",
       R"({"channelId":")" + ch + R"(","remoteId":"1203@g.us","at":"2023-11-14T22:13:20Z","ownerId":"owner-a"})"},
      {"channel.membership_added", "integration.channel.membership_added",
       R"({"channelId":")" + ch + R"(","groupId":"1203@g.us","memberId":"5511@s.whatsapp.net","isAdmin":true,)"
       R"("joinedAt":"2023-11-14T22:13:20Z","ownerId":"owner-a"})"},
      {"channel.sync_started", "integration.channel.sync_started",
       R"({"channelId":")" + ch + R"(","ownerId":"owner-a","startedAt":"2023-11-14T22:13:20.5Z"})"},
      {"channel.sync_progress", "integration.channel.sync_progress",
       R"({"channelId":")" + ch + R"(","ownerId":"owner-a","historySyncType":"recent","percent":40})"},
      {"channel.sync_completed", "integration.channel.sync_completed",
       R"({"channelId":")" + ch + R"(","ownerId":"owner-a","completedAt":"2023-11-14T22:13:20Z"})"},
      {"channel.gateway_disconnected", "integration.channel.disconnected",
       R"({"channelId":")" + ch + R"(","platform":"WHATSAPP","ownerId":"owner-a"})"},
      {"channel.gateway_logged_out", "integration.channel.logged_out",
       R"({"channelId":")" + ch + R"(","reason":"401: logged out from another device","platform":"WHATSAPP",)"
       R"("ownerId":"owner-a"})"},
  };
  // The first fifteen cases go through the shared republishing handler, the last two through the
  // handlers that also store the status. The logout comes after the disconnection, so it shows
  // that a channel already DISCONNECTED still has its logout published.
  for (const auto& [source, integration, payload] : cases) {
    auto ev = std::make_shared<core::DomainEvent<base::json::RawJson>>(core::NewDomainEvent(
        source, core::EntityID(c), core::OwnerID("owner-a"), base::json::RawJson{payload}));
    // The projectors registered for the same names run in this dispatch too, so they must accept
    // receipts for messages and updates of remotes that were never stored.
    auto done = mediator.Dispatch(ctx, *ev);
    ASSERT_TRUE(done.has_value()) << source << ": " << done.error().Text();
    auto rows = Integration();
    ASSERT_FALSE(rows.empty());
    // The payload is read into a typed record and written again, so equal text means that no
    // member was dropped, added or reordered and that times keep their form, such as the half
    // second in 22:13:20.5Z.
    EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{integration, payload})) << source;
  }
}

// A stored event handled again (its processed mark lost to a crash) derives the very same integration event: named
// after the source and stamped with its time, so the outbox keeps the one row it has.
TEST_F(HandlersTest, AnEventHandledAgainDerivesTheSameIntegrationEvent) {
  auto ch = Stored("sales", "owner-a", "CONNECTING");
  const std::string id = ch.ID.String();
  auto live = Pooled(ch, "CONNECTED");
  const std::string received =
      R"({"channelId":")" + id + R"(","messageId":"M1","internalMessageId":"9b2f3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",)"
      R"("remoteId":"5511@s.whatsapp.net","senderId":"5511@s.whatsapp.net","fromMe":false,"author":"HUMAN",)"
      R"("isGroup":false,"timestamp":1700000000,"occurredAt":"2023-11-14T22:13:20Z",)"
      R"("observedAt":"2023-11-14T22:13:21Z","messageType":"TEXT","content":{"text":"hi"},"platform":"WHATSAPP",)"
      R"("ownerId":"owner-a"})";
  // One case for each way of publishing: a message handler that fills in the live answer, a status
  // handler that commits on its own, and the shared republishing handler.
  const std::vector<std::array<std::string, 3>> cases = {
      {"channel.message_received", "integration.channel_message.received", received},
      {"channel.gateway_connected", "integration.channel.connected",
       R"({"channelId":")" + id + R"(","platform":"WHATSAPP","ownerId":"owner-a"})"},
      {"channel.presence_updated", "integration.channel.presence_updated",
       R"({"channelId":")" + id + R"(","remoteId":"5511@s.whatsapp.net","unavailable":true,"lastSeen":1700000000,)"
       R"("observedAt":"2023-11-14T22:13:20Z","ownerId":"owner-a"})"},
  };
  for (const auto& [source, integration, payload] : cases) {
    const std::string sourceID = Store(source, payload, ch.ID.UUID());
    // The first round delivers the event normally, since resetting a row that was never processed
    // changes nothing. The second round clears the processed mark and has the event delivered
    // again.
    for (int round = 0; round < 2; ++round) {
      // The claim and its lease are cleared along with the mark, so that no earlier claim keeps
      // the dispatcher from taking the row again.
      ASSERT_TRUE(t.db().Exec(ctx, "UPDATE shared_outbox SET processed_at = NULL, claimed_by = NULL, "
                                   "lease_until = NULL WHERE id = ?", sourceID));
      Drain();
    }
    auto rows = t.db().Query(ctx, "SELECT id, payload FROM shared_outbox WHERE source = 'integration' AND name = ?",
                             integration);
    // Filtering by the integration name keeps other rows out of the count, such as the
    // sync_started notice that the connection case also produces.
    ASSERT_EQ(rows->size(), 1u) << source;
    core::DomainEvent<base::json::RawJson> sourceEvent;
    sourceEvent.ID = *base::Uuid::Parse(sourceID);
    // The integration event is named from the source's identifier and its own integration name, so
    // two integration events derived from one source still get different identifiers.
    EXPECT_EQ(*(*rows)[0].GetText(0), derivedEventID(sourceEvent, integration).first.String()) << source;
    auto stored = t.db().QueryRow(ctx, "SELECT json_extract(payload, '$.time') FROM shared_outbox WHERE id = ?",
                                  sourceID);
    const std::string envelope = *(*rows)[0].GetText(1);
    // The time must be the source's, character for character. If the handler stamped the moment of
    // publishing, each delivery would build a different envelope under the same identifier.
    EXPECT_NE(envelope.find("\"time\":\"" + *stored->GetText(0) + "\""), std::string::npos) << envelope;
  }
}

}  // namespace
}  // namespace tolm::gateway::channel::handlers
