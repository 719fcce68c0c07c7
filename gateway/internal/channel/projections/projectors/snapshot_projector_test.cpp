/*
 * Runs the snapshot projector against a SQLite read model and a scripted channel port. The fixture
 * puts one fake channel behind a pool; a test sets the fake's fields, calls run(), then checks
 * rows, counted statements and captured log lines. A run finds its channel only after pool() has
 * registered it. Avatars load on a separate task, so tests that check their outcome call Wait() or
 * Stop() first. The last test stores the event and has it delivered twice instead of calling the
 * projector directly.
 */
#include "gateway/internal/channel/projections/projectors/snapshot_projector.h"

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/projections/projectors/testing/delivery.h"
#include "gateway/internal/channel/services/gateway/testing/fake_channel.h"
#include "testkit/eventually.h"

namespace tolm::gateway::channel::projectors {
namespace {

using gateway::testing::FakeChannel;
using repositories::testing::TestStore;

const base::Uuid kChannel = *base::Uuid::Parse("0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d");

class OneChannelFactory : public gateway::ChannelFactory {
 public:
  explicit OneChannelFactory(std::shared_ptr<FakeChannel> ch) : ch_(std::move(ch)) {}
  // Ignores the id and the config and hands out the one shared instance, so what a test writes to
  // the fake after pool() is still what the projector reads.
  base::Result<std::shared_ptr<gateway::Channel>> Create(const base::Uuid&, const gateway::ChannelConfig&) override {
    return std::static_pointer_cast<gateway::Channel>(ch_);
  }

 private:
  std::shared_ptr<FakeChannel> ch_;
};

// Takes every stored "sync complete" event through the snapshot, as the handler that wraps it will.
class SnapshotHandler {
 public:
  explicit SnapshotHandler(RemoteSnapshotProjector& p) : p_(p) {}
  // An error becomes a failed delivery and leaves no entry in results. A run on an unpooled
  // channel adds nullopt, so the size of results counts successful deliveries, not snapshots.
  base::Status operator()(const base::Context& ctx, const core::DomainEventI& ev) {
    auto r = p_.SyncContactSnapshot(ctx, ev);
    if (!r) return base::Fail(r.error());
    results.push_back(*r);
    return base::Ok();
  }
  std::vector<std::optional<SnapshotResult>> results;

 private:
  RemoteSnapshotProjector& p_;
};

class SnapshotProjectorTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper only: a failed registration marks the test as failed, but
  // its body goes on.
  void pool() { ASSERT_TRUE(channels->Register(ctx, kChannel, {})); }
  // Hands the projector an event built in memory, past the outbox. It returns when the snapshot is
  // written, possibly before the avatars are.
  base::Result<std::optional<SnapshotResult>> run() {
    core::DomainEvent<events::ChannelGatewaySyncCompletePayload> ev = core::NewDomainEvent(
        events::GatewaySyncComplete, kChannel, "owner-1",
        events::ChannelGatewaySyncCompletePayload{.ChannelID = kChannel, .OwnerID = "owner-1"});
    return projector->SyncContactSnapshot(ctx, ev);
  }
  // A missing row is reported with its id and replaced by an empty record, so the caller can go on
  // comparing fields.
  records::Remote chat(const std::string& id) {
    auto r = remoteRepo->Find(ctx, kChannel.String(), id);
    EXPECT_TRUE(r && r->has_value()) << id;
    return r && *r ? **r : records::Remote{};
  }
  // The argument is pasted in after FROM, so it may carry a WHERE clause as well as a table name.
  int64_t count(const std::string& sql) { return *t.db().QueryRow(ctx, "SELECT COUNT(*) FROM " + sql)->GetInt64(0); }
  // The row id is new on each call, so two messages stay apart in the store through platformID; ms
  // is the time the preview backfill is checked against.
  records::Message message(const std::string& remote, const std::string& platformID, int64_t ms) {
    return {.ID = base::Uuid::NewV4().String(), .ChannelID = kChannel.String(), .RemoteID = remote,
            .PlatformMessageID = platformID, .Direction = "RECEIVED", .Platform = "WHATSAPP",
            .SenderRemoteID = remote, .Content = {"{}"}, .OccurredAt = base::TimeFromMillis(ms)};
  }

  // Members are built in this order, so each comes after what it takes: the repositories need t,
  // the pool needs fake and log. Destruction runs in reverse, so the projector goes first and
  // stops its avatar tasks while the store still exists.
  TestStore t;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  base::log::Logger log{logs};
  std::shared_ptr<FakeChannel> fake = std::make_shared<FakeChannel>(kChannel);
  std::shared_ptr<pool::ChannelPoolImpl> channels =
      pool::NewChannelPool(std::make_shared<OneChannelFactory>(fake), log);
  std::shared_ptr<repositories::SqliteRemoteProjectionRepository> remoteRepo =
      std::make_shared<repositories::SqliteRemoteProjectionRepository>(t.counting, log);
  std::shared_ptr<repositories::SqliteMessageProjectionRepository> msgRepo =
      std::make_shared<repositories::SqliteMessageProjectionRepository>(t.pool, log);
  std::shared_ptr<RemoteSnapshotProjector> projector = NewRemoteSnapshotProjector(channels, remoteRepo, msgRepo, log);
};

TEST_F(SnapshotProjectorTest, ChannelNotPooledWritesNothing) {
  t.counting->Reset();
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(t.counting->Total(), 0);
  EXPECT_EQ(logs->WithMessage("remote snapshot: channel not in pool — skipping").size(), 1u);
}

TEST_F(SnapshotProjectorTest, FillsChatsMembershipsAndKeepsExistingChatState) {
  pool();
  records::Remote existing{.ChannelID = kChannel.String(), .RemoteID = "55@s.whatsapp.net", .Type = "USER",
                               .Platform = "INTERNAL", .Name = "old", .AvatarURL = "https://pps.example/old.jpg",
                               .PinnedAt = base::TimeFromMillis(5), .Archived = true, .UnreadMessageCount = 2,
                               .CreatedAt = base::TimeFromMillis(100)};
  ASSERT_TRUE(remoteRepo->Save(ctx, existing));
  ASSERT_TRUE(remoteRepo->AddMember(ctx, kChannel.String(), "old@g.us", {.MemberID = "gone"}));
  fake->snapshot = {
      {.RemoteID = "55@s.whatsapp.net", .RemoteType = "USER", .Name = "Ana"},
      {.RemoteID = "g1@g.us", .RemoteType = "GROUP", .Name = "Família",
       .Members = {{.RemoteID = "55@s.whatsapp.net", .IsAdmin = true}, {.RemoteID = "56@s.whatsapp.net"}}},
      {.RemoteID = "g2@g.us", .RemoteType = "GROUP", .Name = "Vazio"},
  };
  fake->avatarOf = {{"55@s.whatsapp.net", "https://pps.example/ana.jpg"}};

  auto r = run();
  ASSERT_TRUE(r.has_value() && r->has_value());
  // One contact and two groups make 3; the two members of g1 are not counted.
  EXPECT_EQ((*r)->Total, 3);
  EXPECT_EQ((*r)->Inserted, 3);
  EXPECT_EQ((*r)->OwnerID, "owner-1");
  EXPECT_EQ((*r)->ChannelID, kChannel);

  auto ana = chat("55@s.whatsapp.net");
  EXPECT_EQ(ana.Name, "Ana");
  // The stored platform survives the run, while g1, which had no row before, gets WHATSAPP.
  EXPECT_EQ(ana.Platform, "INTERNAL");
  EXPECT_TRUE(ana.Archived);
  EXPECT_EQ(ana.UnreadMessageCount, 2);
  EXPECT_EQ(base::Millis(ana.CreatedAt), 100);
  EXPECT_EQ(chat("g1@g.us").Platform, "WHATSAPP");
  EXPECT_EQ(chat("g1@g.us").Type, "GROUP");

  // The replacement is channel-wide: the old group's member is gone, the new ones share the run's join time.
  EXPECT_EQ(count("gateway_remote_memberships"), 2);
  EXPECT_EQ(count("gateway_remote_memberships WHERE member_id = '55@s.whatsapp.net' AND is_admin = 1"), 1);
  EXPECT_EQ(*t.db().QueryRow(ctx, "SELECT COUNT(DISTINCT joined_at) FROM gateway_remote_memberships")->GetInt64(0), 1);

  // The avatar address and the completion line come from the task; without this join the checks
  // below would race with it.
  projector->Wait();
  EXPECT_EQ(chat("55@s.whatsapp.net").AvatarURL, "https://pps.example/ana.jpg");
  EXPECT_EQ(chat("g1@g.us").AvatarURL, "");
  auto done = logs->WithMessage("remote snapshot: avatar hydration complete");
  ASSERT_EQ(done.size(), 1u);
  // Attributes are read by position and exact type: std::get throws if the log call changes its
  // order or signedness. The snapshot has 3 entries, and avatarOf knows 1 of them.
  EXPECT_EQ(std::get<uint64_t>(done[0].attrs[1].value), 3u);
  EXPECT_EQ(std::get<int64_t>(done[0].attrs[2].value), 1);
  EXPECT_EQ(logs->WithMessage("remote snapshot: contact projection complete").size(), 1u);
}

// When no group in the snapshot lists a member, the channel-wide replacement must not run, or a
// port that sent no member lists would wipe the stored ones.
TEST_F(SnapshotProjectorTest, SnapshotWithoutMembersKeepsStoredMemberships) {
  pool();
  ASSERT_TRUE(remoteRepo->AddMember(ctx, kChannel.String(), "g@g.us", {.MemberID = "kept"}));
  fake->snapshot = {{.RemoteID = "g@g.us", .RemoteType = "GROUP", .Name = "Sem membros"}};
  ASSERT_TRUE(run());
  EXPECT_EQ(count("gateway_remote_memberships"), 1);
}

TEST_F(SnapshotProjectorTest, EmptySnapshotStillNormalisesAndBackfills) {
  pool();
  ASSERT_EQ(msgRepo->UpsertAllIfNew(ctx, {message("111@lid", "a", 1000), message("111@lid", "b", 3000),
                                          message("222@lid", "c", 2000)})
                .Inserted,
            3);
  // Gives the backfill a chat row without a preview to fill; the empty snapshot creates none.
  ASSERT_TRUE(remoteRepo->InsertIfNew(ctx, {.ChannelID = kChannel.String(), .RemoteID = "77@s.whatsapp.net",
                                            .Type = "USER", .Platform = "WHATSAPP"}));
  fake->phoneOf = {{"111@lid", "77@s.whatsapp.net"}};
  // Drops the statements of the setup, whose own chat insert would otherwise be counted below.
  t.counting->Reset();
  auto r = run();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->Total, 0);
  EXPECT_EQ(t.counting->Count("INSERT INTO gateway_remotes"), 0);
  EXPECT_EQ(count("gateway_messages WHERE remote_id = '77@s.whatsapp.net'"), 2);
  EXPECT_EQ(count("gateway_messages WHERE remote_id = '222@lid'"), 1);
  // The later of 1000 and 3000. Both messages were stored under 111@lid, so the backfill finds
  // them for this chat only if the address repair ran before it.
  EXPECT_EQ(base::Millis(*chat("77@s.whatsapp.net").LastMessageAt), 3000);
  EXPECT_EQ(chat("77@s.whatsapp.net").UnreadMessageCount, 0);
  auto normalized = logs->WithMessage("remote snapshot: normalized LID messages to PN");
  ASSERT_EQ(normalized.size(), 1u);
  // One address was resolved, 111@lid, and its two messages were moved; 222@lid has no entry in
  // phoneOf and stays.
  EXPECT_EQ(std::get<uint64_t>(normalized[0].attrs[1].value), 1u);
  EXPECT_EQ(std::get<uint64_t>(normalized[0].attrs[2].value), 2u);
  projector->Wait();
  EXPECT_TRUE(logs->WithMessage("remote snapshot: avatar hydration complete").empty());
}

// phoneOf stays empty, so the port resolves nothing; the run must still succeed and keep the
// message under its old address.
TEST_F(SnapshotProjectorTest, UnresolvedLIDsAreLeftAlone) {
  pool();
  ASSERT_EQ(msgRepo->UpsertAllIfNew(ctx, {message("111@lid", "a", 1000)}).Inserted, 1);
  ASSERT_TRUE(run());
  EXPECT_EQ(count("gateway_messages WHERE remote_id = '111@lid'"), 1);
  auto skipped =
      logs->WithMessage("remote snapshot: LID messages found but no PN mappings resolved — skipping normalization");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(std::get<uint64_t>(skipped[0].attrs[1].value), 1u);
}

TEST_F(SnapshotProjectorTest, StopCancelsAndJoinsTheAvatarTask) {
  pool();
  // A stream nobody answers: the avatar task waits on the port until the projector stops.
  class SilentChannel : public FakeChannel {
   public:
    using FakeChannel::FakeChannel;
    // Runs on the avatar task while the test thread polls asked, hence the atomic. Nobody sends on
    // the returned channel or closes it, so only cancellation can end the wait.
    base::Chan<gateway::AvatarUpdate> HydrateAvatars(const base::Context&, const std::vector<std::string>&) override {
      asked.store(true);
      return base::Chan<gateway::AvatarUpdate>();
    }
    std::atomic<bool> asked{false};
  };
  auto silent = std::make_shared<SilentChannel>(kChannel);
  silent->snapshot = {{.RemoteID = "55@s.whatsapp.net", .RemoteType = "USER", .Name = "Ana"}};
  // The fixture's pool hands out the plain fake, so the silent channel needs a pool and a
  // projector of its own.
  auto silentPool = pool::NewChannelPool(
      std::make_shared<OneChannelFactory>(std::static_pointer_cast<FakeChannel>(silent)), log);
  ASSERT_TRUE(silentPool->Register(ctx, kChannel, {}));
  RemoteSnapshotProjector p(silentPool, remoteRepo, msgRepo, log);
  core::DomainEvent<events::ChannelGatewaySyncCompletePayload> ev = core::NewDomainEvent(
      events::GatewaySyncComplete, kChannel, "o", events::ChannelGatewaySyncCompletePayload{.ChannelID = kChannel});
  ASSERT_TRUE(p.SyncContactSnapshot(ctx, ev));
  // Makes sure the task has reached the port; otherwise Stop() could cancel it earlier and the
  // test would not cover a waiting task.
  ASSERT_TRUE(testkit::Eventually([&] { return silent->asked.load(); }));
  p.Stop();  // returns only once the task has ended
  EXPECT_EQ(logs->WithMessage("remote snapshot: avatar hydration complete").size(), 1u);
  ASSERT_TRUE(p.SyncContactSnapshot(ctx, ev));  // after stop: no new task
  // Returns at once because no task was started; a new one would wait on the silent stream forever
  // and hang the test here.
  p.Wait();
}

TEST_F(SnapshotProjectorTest, StoredEventsReachTheSnapshotAgainOnRedelivery) {
  pool();
  fake->snapshot = {{.RemoteID = "55@s.whatsapp.net", .RemoteType = "USER", .Name = "Ana"}};
  testing::Delivery d{t};
  d.Store(events::GatewaySyncComplete, kChannel, "owner-1",
          events::ChannelGatewaySyncCompletePayload{.ChannelID = kChannel, .OwnerID = "owner-1"});
  SnapshotHandler handler(*projector);
  class SnapshotAsProjector : public MultiEventProjector {
   public:
    // Holds only a reference, so handler has to outlive the deliveries; it also lets the test read
    // results afterwards.
    explicit SnapshotAsProjector(SnapshotHandler& h) : h_(h) {}
    std::vector<std::string> EventNames() const override { return {events::GatewaySyncComplete}; }
    base::Status Handle(const base::Context& c, const core::DomainEventI& e) override { return h_(c, e); }

   private:
    SnapshotHandler& h_;
  };
  RegisterAll(d, std::make_shared<SnapshotAsProjector>(handler));
  ASSERT_TRUE(d.DeliverPending());
  ASSERT_TRUE(d.DeliverAllAgain());
  ASSERT_EQ(handler.results.size(), 2u);
  EXPECT_EQ(handler.results[1]->Total, 1);
  EXPECT_EQ(handler.results[1]->OwnerID, "owner-1");
  // The first delivery creates the row and the second saves it again, so a repeated event updates
  // the chat in place.
  EXPECT_EQ(chat("55@s.whatsapp.net").Version, 2);
  projector->Wait();
}

}  // namespace
}  // namespace tolm::gateway::channel::projectors
