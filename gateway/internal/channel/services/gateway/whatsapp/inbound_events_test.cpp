// The inbound road: status and eviction from the client's events, the mapped events stored once per event, history
// batches written straight to the read model, and the contact snapshot stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/manual_reset_event.h"
#include "base/timer.h"
#include "gateway/internal/channel/services/gateway/whatsapp/testing/channel_fixture.h"
#include "pellix/types/events/events.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/thread_count.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

namespace ev = pellix::events;
using I = PellixChannelInternals;
using HS = WAWebProtobufsHistorySync::HistorySync;

std::vector<std::string> Names(const std::vector<StoredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

class InboundEventsTest : public ChannelTest {};

TEST_F(InboundEventsTest, StatusFollowsTheClientsEventsAndEachEventIsStoredAsMapped) {
  struct Step {
    std::string name;
    ev::Event event;
    std::string status;
    std::vector<std::string> stored;  // by this event
  };
  ev::PairSuccess paired;
  paired.ID = PN("5511999990000", 7);
  const std::vector<Step> steps = {
      {"connected", ev::Event::Make(ev::Connected{}), "CONNECTED", {"channel.gateway_connected"}},
      {"pair success leaves the status", ev::Event::Make(paired), "CONNECTED", {}},
      {"a QR event maps to nothing", ev::Event::Make(ev::QR{.Codes = {"2@ref"}}), "CONNECTED", {}},
      {"disconnected", ev::Event::Make(ev::Disconnected{}), "DISCONNECTED", {"channel.gateway_disconnected"}},
      {"connected again", ev::Event::Make(ev::Connected{}), "CONNECTED", {"channel.gateway_connected"}},
      {"stream replaced", ev::Event::Make(ev::StreamReplaced{}), "DISCONNECTED", {"channel.gateway_disconnected"}},
      {"logged out without evictor", ev::Event::Make(ev::LoggedOut{}), "DISCONNECTED",
       {"channel.gateway_logged_out"}},
  };
  auto channel = Channel();
  const base::Uuid id = channel->GetChannelID();
  size_t seen = 0;
  for (const auto& k : steps) {
    SCOPED_TRACE(k.name);
    I::HandleEvent(*channel, k.event);
    EXPECT_EQ(channel->Status(), k.status);
    auto all = Names(Events(id));
    std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    EXPECT_EQ(added, k.stored);
    seen = all.size();
  }
  EXPECT_EQ(Logged("pellix connected").size(), 2u);
  auto pair = Logged("pellix pair success");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(AttrText(pair[0], "jid"), "5511999990000:7@s.whatsapp.net");
  EXPECT_EQ(Logged("pellix logged out").size(), 1u);
  EXPECT_TRUE(Logged("evicting channel from pool after logout — next connect starts a fresh session").empty());
  auto mapped = Logged("channel domain events mapped");
  ASSERT_EQ(mapped.size(), 5u);
  EXPECT_EQ(AttrText(mapped[0], "firstEvent"), "channel.gateway_connected");
  EXPECT_EQ(AttrText(mapped[0], "count"), "1");
  EXPECT_EQ(Logged("pellix raw event").size(), steps.size());
}

// Records, at the moment it is asked to remove the channel, how many events the channel had stored.
struct SnoopingEvictor : gateway::PoolEvictor {
  std::function<size_t()> storedNow;
  void Remove(const base::Uuid& channelID) override {
    std::lock_guard lock(mu);
    removed.push_back(channelID);
    storedAtRemove.push_back(storedNow());
  }
  std::mutex mu;  // guards removed, storedAtRemove
  std::vector<base::Uuid> removed;
  std::vector<size_t> storedAtRemove;
};

TEST_F(InboundEventsTest, LoggedOutAsksTheEvictorBeforeItsEventIsStored) {
  auto evictor = std::make_shared<SnoopingEvictor>();
  auto channel = Channel(nullptr, "", evictor);
  const base::Uuid id = channel->GetChannelID();
  evictor->storedNow = [&] { return Events(id).size(); };
  I::HandleEvent(*channel, ev::Event::Make(ev::LoggedOut{}));
  ASSERT_EQ(evictor->removed, std::vector<base::Uuid>{id});
  EXPECT_EQ(evictor->storedAtRemove, std::vector<size_t>{0});
  EXPECT_EQ(Names(Events(id)), std::vector<std::string>{"channel.gateway_logged_out"});
  EXPECT_EQ(channel->Status(), "DISCONNECTED");
  EXPECT_EQ(Logged("evicting channel from pool after logout — next connect starts a fresh session").size(), 1u);
}

// An evictor that removes at once, as a pool does: disconnects the channel and lets go of the last reference to it.
struct DroppingEvictor : gateway::PoolEvictor {
  void Remove(const base::Uuid&) override {
    std::shared_ptr<PellixChannel> last;
    {
      std::lock_guard lock(mu);
      last = std::move(held);
    }
    if (last) (void)last->Disconnect();
  }
  std::mutex mu;  // guards held
  std::shared_ptr<PellixChannel> held;
};

TEST_F(InboundEventsTest, AnEvictionThatDropsTheChannelFromItsOwnHandlerNeitherHangsNorUsesItAfterwards) {
  const int baseline = [] {
    base::Timer prime(std::chrono::milliseconds(1));  // the shared timer thread counts as baseline
    return testkit::SettledThreadBaseline();
  }();
  auto evictor = std::make_shared<DroppingEvictor>();
  std::weak_ptr<PellixChannel> watched;
  base::Uuid id;
  {
    auto channel = NewPellixChannel(base::Uuid::NewV4(), kOwner, "", deps_, pellix_->Container->NewDevice(), evictor);
    id = channel->GetChannelID();
    watched = channel;
    evictor->held = channel;
    // The road the client's events take: the client's dispatch, with the evictor's reference the last one.
    EXPECT_TRUE(I::Dispatch(std::move(channel), ev::Event::Make(ev::LoggedOut{})));
  }
  // The instance went away once the handler had finished with it, its event stored.
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(Names(Events(id)), std::vector<std::string>{"channel.gateway_logged_out"});
  // Nothing of the channel runs on after the test (or the process) does.
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessThreads() <= baseline; }))
      << testkit::ProcessThreads() << " threads, " << baseline << " before";
}

// The gateway's event store, failing to store a received message while `failing` is set. With `commitFirst` the
// events are committed before the failure is reported, as when the process ends between that commit and the
// client's clearing of the message's buffered plaintext: the message is handled again when it comes again.
struct FlakyEvents : core::repositories::DomainEventRepository {
  explicit FlakyEvents(std::shared_ptr<core::repositories::DomainEventRepository> store) : store(std::move(store)) {}
  base::Status Save(const base::Context& ctx, const core::repositories::DomainEventPtr& event) override {
    return SaveAll(ctx, {event});
  }
  base::Status SaveAll(const base::Context& ctx, const std::vector<core::repositories::DomainEventPtr>& events) override {
    if (!Refused(events)) return store->SaveAll(ctx, events);
    if (commitFirst) (void)store->SaveAll(ctx, events);
    return base::Fail(base::Error::New("disk I/O error"));
  }
  bool Refused(const std::vector<core::repositories::DomainEventPtr>& events) const {
    return failing && std::any_of(events.begin(), events.end(), [](const auto& e) {
             return e->GetEventName() == "channel.message_received";
           });
  }
  std::shared_ptr<core::repositories::DomainEventRepository> store;
  std::atomic<bool> failing{true};
  bool commitFirst = false;
};

// A connected channel on a paired device and a peer with a session to it, with the channel's events stored
// through FlakyEvents.
class InboundMessageTest : public InboundEventsTest {
 protected:
  void SetUp() override {
    InboundEventsTest::SetUp();
    events_ = std::make_shared<FlakyEvents>(deps_.domainEventRepo);
    deps_.domainEventRepo = events_;
    auto device = StoredDevice(own_, /*keys_ready=*/true);
    channel_ = Channel(device, "15550001@s.whatsapp.net");
    ASSERT_TRUE(channel_->Connect(ctx_));
    ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel_->Status() == "CONNECTED"; }));
    auto peer = testkit::FakeDevice::New(PN("5511977776666"));
    ASSERT_TRUE(peer);
    peer_ = *peer;
    ASSERT_TRUE(peer_->StartSession(own_, testkit::BundleOf(*device, own_.Device, std::nullopt)));
    service_.AddDevice(peer_);
  }
  bool Say(const std::string& messageID) {
    WAWebProtobufsE2E::Message text;
    text.set_conversation("oi " + messageID);
    const std::string bytes = text.SerializeAsString();
    auto node = peer_->Message(own_, pellix::AsBytes(bytes), messageID);
    return node && service_.Inject(*node);
  }
  bool Answered(const std::string& messageID) {
    return service_.WaitFor([&](const pellix::binary::Node& n) {
      return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == messageID;
    }).has_value();
  }
  // The client reconnects; the service delivers again what it was not answered.
  void Reconnect() { service_.Session(service_.Sessions() - 1)->Close(1000); }

  const pellix::types::JID own_ = PN("15550001", 3);
  std::shared_ptr<FlakyEvents> events_;
  std::shared_ptr<PellixChannel> channel_;
  std::shared_ptr<testkit::FakeDevice> peer_;
};

TEST_F(InboundMessageTest, AMessageWhoseEventsWereNotStoredIsNotAnsweredAndIsStoredWhenItComesAgain) {
  const base::Uuid id = channel_->GetChannelID();
  ASSERT_TRUE(Say("IN-1"));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return !Logged("failed to persist domain events").empty(); }));
  events_->failing = false;
  ASSERT_TRUE(Say("IN-2"));
  ASSERT_TRUE(Answered("IN-2"));
  // The first one got no answer; its session key is spent, but the client kept its plaintext for the redelivery.
  EXPECT_EQ(service_.Unanswered(), std::vector<std::string>{"IN-1"});
  EXPECT_TRUE(Events(id, "channel.message_received").size() == 1);

  Reconnect();
  ASSERT_TRUE(Answered("IN-1"));
  EXPECT_TRUE(service_.Unanswered().empty());
  auto received = Events(id, "channel.message_received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].payload.find(R"("messageId":"IN-2")"), std::string::npos) << received[0].payload;
  EXPECT_NE(received[1].payload.find(R"("messageId":"IN-1")"), std::string::npos) << received[1].payload;
  EXPECT_NE(received[1].payload.find("oi IN-1"), std::string::npos) << received[1].payload;
}

// The first handling's events were committed, but the message was left unanswered: the copy the service delivers
// again is handled a second time and adds nothing, neither an event nor an outbox row for the read model and the
// daemon.
TEST_F(InboundMessageTest, AMessageHandledTwiceIsStoredOnce) {
  const std::string id = channel_->GetChannelID().String();
  events_->commitFirst = true;
  ASSERT_TRUE(Say("TWICE-1"));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return !Logged("failed to persist domain events").empty(); }));
  events_->failing = false;
  Reconnect();
  ASSERT_TRUE(Answered("TWICE-1"));
  const auto mapped = Logged("channel domain events mapped");
  EXPECT_EQ(std::count_if(mapped.begin(), mapped.end(),
                          [](const auto& r) { return AttrText(r, "firstEvent") == "channel.message_received"; }),
            2);  // handled twice
  for (const char* table : {"shared_events", "shared_outbox"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE entity_id = '" + id +
                    "' AND name = 'channel.message_received'"),
              1);
  }
}

WAWebProtobufsWeb::WebMessageInfo* Add(WAWebProtobufsHistorySync::Conversation* conv, std::string id, uint64_t ts) {
  auto* info = conv->add_messages()->mutable_message();
  info->mutable_key()->set_id(std::move(id));
  info->mutable_key()->set_fromme(false);
  info->set_messagetimestamp(ts);
  info->mutable_message()->set_conversation("oi");
  return info;
}

std::shared_ptr<HS> Batch() {
  auto data = std::make_shared<HS>();
  data->set_synctype(HS::FULL);
  auto* chat = data->add_conversations();
  chat->set_id("5511888880000@s.whatsapp.net");
  Add(chat, "A", 1700000000);
  Add(chat, "B", 1700000001);
  auto* other = data->add_conversations();
  other->set_id("5511777770000@s.whatsapp.net");
  Add(other, "C", 1700000002);
  return data;
}

TEST_F(InboundEventsTest, AHistoryBatchFillsTheReadModelOnceAndReportsOnlyWhatWasNew) {
  auto channel = Channel();
  const base::Uuid id = channel->GetChannelID();
  const std::string messages = "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + id.String() + "'";

  I::HandleEvent(*channel, ev::Event::Make(ev::HistorySync{.Data = Batch(), .Notification = nullptr}));
  ASSERT_TRUE(testkit::Eventually([&] { return Logged("history_sync: messages projected").size() == 1; }));
  EXPECT_EQ(Count(messages), 3);
  ASSERT_TRUE(testkit::Eventually([&] { return Events(id, "channel.messages_synced").size() == 1; }));
  EXPECT_EQ(Events(id, "channel.messages_synced")[0].payload,
            R"({"channelId":")" + id.String() + R"(","ownerId":"owner-1","total":3,"inserted":3})");

  // The same batch again inserts nothing and reports nothing.
  I::HandleEvent(*channel, ev::Event::Make(ev::HistorySync{.Data = Batch(), .Notification = nullptr}));
  ASSERT_TRUE(testkit::Eventually([&] { return Logged("history_sync: messages projected").size() == 2; }));
  auto projected = Logged("history_sync: messages projected");
  EXPECT_EQ(AttrText(projected[1], "total"), "3");
  EXPECT_EQ(AttrText(projected[1], "inserted"), "0");
  EXPECT_EQ(Count(messages), 3);
  EXPECT_EQ(Events(id, "channel.messages_synced").size(), 1u);
}

// A batch handled a second time (its rows committed, the client's answer lost) stores no second progress event:
// the event is named after the batch, and the second one finds its identifier taken.
TEST_F(InboundEventsTest, ABatchHandledTwiceStoresOneProgressEvent) {
  auto channel = Channel();
  const std::string id = channel->GetChannelID().String();
  for (int i = 0; i < 2; ++i) {
    auto batch = Batch();
    batch->set_synctype(HS::RECENT);
    batch->set_progress(60);
    I::HandleEvent(*channel, ev::Event::Make(ev::HistorySync{.Data = batch, .Notification = nullptr}));
  }
  ASSERT_TRUE(testkit::Eventually([&] { return Logged("channel domain events mapped").size() == 2; }));
  for (const char* table : {"shared_events", "shared_outbox"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE entity_id = '" + id +
                    "' AND name = 'channel.gateway.history_sync'"),
              1);
  }
}

// The batch's "channel.messages_synced" event and its outbox row are one commit: refused, neither is kept; the
// next batch that brings new messages stores both.
TEST_F(InboundEventsTest, TheMessagesSyncedEventAndItsOutboxRowAreStoredTogetherOrNotAtAll) {
  auto uow = std::make_shared<RefusableUnitOfWork>(gateway_->DB());
  deps_.uow = uow;
  auto channel = Channel();
  const std::string id = channel->GetChannelID().String();
  auto rows = [&](const char* table) {
    return Count(std::string("SELECT count(*) FROM ") + table + " WHERE entity_id = '" + id +
                 "' AND name = 'channel.messages_synced'");
  };
  uow->refuse = true;
  I::HandleEvent(*channel, ev::Event::Make(ev::HistorySync{.Data = Batch(), .Notification = nullptr}));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Logged("history_sync: failed to save messages_synced event").size() == 1; }));
  EXPECT_EQ(rows("shared_events"), 0);
  EXPECT_EQ(rows("shared_outbox"), 0);

  uow->refuse = false;
  auto more = std::make_shared<HS>();
  more->set_synctype(HS::FULL);
  auto* chat = more->add_conversations();
  chat->set_id("5511888880000@s.whatsapp.net");
  Add(chat, "D", 1700000003);
  I::HandleEvent(*channel, ev::Event::Make(ev::HistorySync{.Data = more, .Notification = nullptr}));
  ASSERT_TRUE(testkit::Eventually([&] { return rows("shared_outbox") == 1; }));
  EXPECT_EQ(rows("shared_events"), 1);
}

TEST_F(InboundEventsTest, AFailedUpsertStopsBeforeThePreviews) {
  auto channel = Channel();
  auto [ended, cancel] = base::Context::Background().WithCancel();
  cancel();
  I::ApplyHistorySyncBatch(*channel, ended, Batch());
  auto failed = Logged("history_sync: UpsertAllIfNew failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(AttrText(failed[0], "total"), "3");
  EXPECT_TRUE(AttrText(failed[0], "error").ends_with("context canceled")) << AttrText(failed[0], "error");
  EXPECT_TRUE(Logged("history_sync: ApplyHistoricalMessages failed").empty());
  EXPECT_TRUE(Logged("history_sync: messages projected").empty());
  EXPECT_TRUE(Events(channel->GetChannelID()).empty());
}


// One line per snapshot item, members included.
std::string Line(const gateway::ContactSnapshot& c) {
  std::string out = c.RemoteType + " " + c.RemoteID + " " + c.Name;
  for (const auto& m : c.Members) out += " [" + m.RemoteID + (m.IsAdmin ? " admin]" : "]");
  return out;
}

// Every item until the stream closes.
std::vector<std::string> ReadAll(const base::Chan<gateway::ContactSnapshot>& ch) {
  std::vector<std::string> out;
  for (;;) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(20s);
    auto r = ch.Recv(ctx);
    cancel();
    if (!r || !*r) return out;
    out.push_back(Line(**r));
  }
}

class SnapshotTest : public InboundEventsTest {
 protected:
  // Named contacts of every kind the store keeps, and one known only by its LID address.
  void StoreContacts(pellix::store::Device& device) {
    auto& contacts = *device.Contacts;
    ASSERT_TRUE(contacts.PutAllContactNames(ctx_, {{PN("5511888880000"), "Ana", "Ana Lima"}}));
    ASSERT_TRUE(contacts.PutPushName(ctx_, PN("5511777770000"), "Zé"));
    ASSERT_TRUE(contacts.PutBusinessName(ctx_, PN("5511666660000"), "Loja do Bairro"));
    ASSERT_TRUE(contacts.PutPushName(ctx_, pellix::types::NewJID("81234", pellix::types::HiddenUserServer), "Oculto"));
  }
};

TEST_F(SnapshotTest, ListsNamedPhoneContactsThenGroupsWithTheirAdmins) {
  using pellix::binary::Node;
  using pellix::binary::NodeList;
  const Node team{"group",
                  {{"id", std::string("120363001")}, {"subject", std::string("Team")},
                   {"creation", std::string("1690000000")}},
                  NodeList{Node{"participant", {{"jid", PN("5511999990000")}, {"type", std::string("superadmin")}}, {}},
                           Node{"participant", {{"jid", PN("5511888880000")}, {"type", std::string("admin")}}, {}},
                           Node{"participant", {{"jid", pellix::types::NewJID("903", pellix::types::HiddenUserServer)}},
                                {}}}};
  const Node unnamed{"group", {{"id", std::string("120363002")}, {"creation", std::string("1690000000")}}, NodeList{}};
  service_.Route({"w:g2", "", ""}, [&](testkit::ScriptedSession& s, const Node& n) {
    s.Send(testkit::ScriptedService::Result(n, NodeList{Node{"groups", {}, NodeList{team, unnamed}}}));
  });
  auto device = StoredDevice(PN("5511999990000", 3), /*keys_ready=*/true);
  StoreContacts(*device);
  auto channel = Channel(device, "5511999990000@s.whatsapp.net");
  ASSERT_TRUE(channel->Connect(ctx_));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));

  auto lines = ReadAll(channel->StreamContactSnapshot(ctx_));
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> contacts(lines.begin(), lines.begin() + 3);
  std::sort(contacts.begin(), contacts.end());  // the store lists them in no fixed order
  EXPECT_EQ(contacts, (std::vector<std::string>{"USER 5511666660000@s.whatsapp.net Loja do Bairro",
                                                "USER 5511777770000@s.whatsapp.net Zé",
                                                "USER 5511888880000@s.whatsapp.net Ana Lima"}));
  EXPECT_EQ(lines[3],
            "GROUP 120363001@g.us Team [5511999990000@s.whatsapp.net admin] [5511888880000@s.whatsapp.net admin] "
            "[903@lid]");
}

TEST_F(SnapshotTest, AReaderThatCancelsAfterTheFirstItemSeesTheStreamClose) {
  auto device = StoredDevice(PN("5511999990000", 3));
  StoreContacts(*device);
  auto channel = Channel(device, "5511999990000@s.whatsapp.net");
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto stream = channel->StreamContactSnapshot(ctx);
  auto first = stream.Recv(ctx_);
  ASSERT_TRUE(first && *first);
  cancel();
  ASSERT_TRUE(testkit::Eventually([&] { return stream.Closed(); }));
  EXPECT_TRUE(ReadAll(stream).empty());
  // It ended before the groups were asked for.
  EXPECT_TRUE(Logged("snapshot: failed to fetch groups").empty());
}

// A channel let go of while one of its calls runs is ended by the process's endings, and their stop (Wait), which
// the process runs after the pool's DisconnectAll, returns only once the call has finished and the channel ended.
struct HoldingEvictor : DroppingEvictor {
  void Remove(const base::Uuid& id) override {
    DroppingEvictor::Remove(id);
    released.Set();
    auto [bounded, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    (void)finish.Wait().Recv(bounded);
  }
  base::ManualResetEvent released, finish;
};

TEST_F(InboundEventsTest, TheEndingsStopReturnsOnlyOnceAChannelLetGoOfDuringACallHasEnded) {
  auto evictor = std::make_shared<HoldingEvictor>();
  std::weak_ptr<PellixChannel> watched;
  std::jthread call;
  {
    auto channel = NewPellixChannel(base::Uuid::NewV4(), kOwner, "", deps_, pellix_->Container->NewDevice(), evictor);
    watched = channel->weak_from_this();  // the instance itself, not its owner's handle
    evictor->held = channel;
    // The call goes on after the eviction let go of the last reference.
    call = std::jthread([channel = std::move(channel)]() mutable {
      EXPECT_TRUE(I::Dispatch(std::move(channel), ev::Event::Make(ev::LoggedOut{})));
    });
  }
  auto [bounded, cancel] = ctx_.WithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(evictor->released.Wait().Recv(bounded).has_value());
  std::jthread stop([&] { deps_.endings->Wait(); });
  EXPECT_FALSE(watched.expired());  // its call still runs
  evictor->finish.Set();
  stop.join();
  EXPECT_TRUE(watched.expired()) << "the endings' stop returned before the channel had ended";
  call.join();
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing
