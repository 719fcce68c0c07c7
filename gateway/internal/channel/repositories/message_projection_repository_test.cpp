/*
 * Runs the SQLite message repository against a test store and checks results both through its own
 * reads and through direct SQL. The repository is built on the store's counting handle, so tests
 * can also assert how many statements a call issues, and on a capturing logger. The cases go from
 * insert conflicts and races, through batch chunking and failure, to receipts, paging and address
 * rewrites.
 */
#include "gateway/internal/channel/repositories/message_projection_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "base/log/capture_sink.h"
#include "gateway/internal/channel/repositories/message_repository.h"
#include "gateway/internal/channel/repositories/testing/store_fixture.h"

namespace tolm::gateway::channel::repositories {
namespace {

using testing::TestStore;

// Two channels, to show that uniqueness and address listing are per channel.
const std::string kChannel = "0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d";
const std::string kOther = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

// Each call makes a fresh id, so repeating a platform id clashes on the pair and not on the
// primary key. ObservedAt is fixed near the epoch, so a recent stored value can only come from the
// repository's own stamp.
projections::Message msg(const std::string& platformID, int64_t occurredMs, const std::string& remote = "55@s.whatsapp.net",
                         const std::string& channel = kChannel) {
  return projections::Message{.ID = base::Uuid::NewV4().String(),
                              .ChannelID = channel,
                              .RemoteID = remote,
                              .PlatformMessageID = platformID,
                              .Direction = "RECEIVED",
                              .Platform = "WHATSAPP",
                              .SenderRemoteID = remote,
                              .MessageType = "TEXT",
                              .Content = {R"({"text":"oi"})"},
                              .OccurredAt = base::TimeFromMillis(occurredMs),
                              .ObservedAt = base::Time::Unix(1)};
}

class MessageProjectionRepositoryTest : public ::testing::Test {
 protected:
  std::optional<int64_t> delivered(const std::string& platformID) {
    auto m = repo.FindByPlatformID(ctx, kChannel, platformID);
    EXPECT_TRUE(m.has_value() && m->has_value());
    return base::NullMillis((*m)->DeliveredAt);
  }
  // The condition is pasted into the SQL as it is; the default "1" is true for every row.
  int64_t count(const std::string& where = "1") {
    return *t.db().QueryRow(ctx, "SELECT COUNT(*) FROM gateway_messages WHERE " + where)->GetInt64(0);
  }

  // Declared before repo because members are initialised in this order and repo's initialiser uses
  // both t and logs.
  TestStore t;
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  SqliteMessageProjectionRepository repo{t.counting, base::log::Logger(logs)};
  base::Context ctx = base::Context::Background();
};

TEST_F(MessageProjectionRepositoryTest, InsertIfNewIsIdempotentPerChannelAndPlatformID) {
  auto m = msg("3EB0", 1000);
  EXPECT_EQ(repo.InsertIfNew(ctx, m), true);
  auto again = m;
  // With a new id, only the channel and platform id pair can cause the conflict.
  again.ID = base::Uuid::NewV4().String();
  EXPECT_EQ(repo.InsertIfNew(ctx, again), false);
  EXPECT_EQ(repo.InsertIfNew(ctx, msg("3EB0", 1000, "55@s.whatsapp.net", kOther)), true);
  EXPECT_EQ(count(), 2);

  // Save of a new id whose pair exists fails on the unique index instead.
  auto s = repo.Save(ctx, again);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("sqlite message projection repo: save: "));
}

TEST_F(MessageProjectionRepositoryTest, ParallelInsertsOfOneMessageLeaveOneRow) {
  constexpr int kThreads = 8;
  // Holds all threads until the last one arrives, so the inserts overlap as much as possible.
  std::barrier start(kThreads);
  std::atomic<int> inserted{0};
  std::atomic<int> failed{0};
  const auto m = msg("RACE", 1000);
  {
    // The jthreads join when this block ends, so the counters are final before they are checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto copy = m;
        // Separate ids leave the unique pair as the only thing that decides the winner.
        copy.ID = base::Uuid::NewV4().String();
        start.arrive_and_wait();
        auto r = repo.InsertIfNew(ctx, copy);
        if (!r) failed.fetch_add(1);
        else if (*r) inserted.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(count("platform_message_id = 'RACE'"), 1);
}

TEST_F(MessageProjectionRepositoryTest, UpsertAllIfNewRunsOneInsertPerChunkOf500) {
  std::vector<projections::Message> batch;
  // With the extra copy the batch has 1202 messages, so the chunks hold 500, 500 and 202. The copy
  // at index 1201 falls in the third chunk and its original in the first.
  for (int i = 0; i < 1201; ++i) batch.push_back(msg("H" + std::to_string(i), 1000 + i));
  batch.push_back(batch[3]);  // listed twice: stored and counted once
  t.counting->Reset();
  auto r = repo.UpsertAllIfNew(ctx, batch);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Inserted, 1201);
  EXPECT_EQ(t.counting->Count("INSERT INTO gateway_messages"), 3);
  EXPECT_EQ(t.counting->Total(), 3);  // no receipts: no merge statement
  EXPECT_EQ(count(), 1201);
  auto logged = logs->WithMessage("messages inserted");
  ASSERT_EQ(logged.size(), 1u);
  // The count is logged from an int64_t and the batch size from a size_t, hence the two variant
  // types. The size of 1202 includes the duplicate.
  EXPECT_EQ(std::get<int64_t>(logged[0].attrs[0].value), 1201);
  EXPECT_EQ(std::get<uint64_t>(logged[0].attrs[1].value), 1202u);

  t.counting->Reset();
  // An empty batch returns before it touches the store, so not even a transaction's statement may
  // show up.
  EXPECT_EQ(repo.UpsertAllIfNew(ctx, {}).Inserted, 0);
  EXPECT_EQ(t.counting->Total(), 0);
  EXPECT_EQ(repo.UpsertAllIfNew(ctx, batch).Inserted, 0);
}

TEST_F(MessageProjectionRepositoryTest, AFailingChunkKeepsTheChunksBeforeItUnlessTheCallersTransactionRollsBack) {
  auto batch = [] {
    std::vector<projections::Message> out;
    for (int i = 0; i < 1201; ++i) out.push_back(msg("F" + std::to_string(i), 1000 + i));
    out[1100].ID = out[0].ID;  // the third chunk clashes on the primary key, which no conflict clause absorbs
    return out;
  }();
  // `stored` is what remains in the table afterwards, which differs from the Inserted count when
  // the caller rolls back.
  struct Case {
    bool callerTx;
    int64_t stored;
  };
  // Inserted is 1000 in both cases, since inside a caller's transaction a chunk counts once it is
  // done. Three chunks fit in one group of 20, so the 1000 rows kept without a caller's
  // transaction show that a group commits in spite of its failing step.
  for (const Case& c : {Case{true, 0}, Case{false, 1000}}) {
    ASSERT_TRUE(t.db().Exec(ctx, "DELETE FROM gateway_messages"));
    InsertedCount r;
    auto run = [&](const base::Context& inner) {
      r = repo.UpsertAllIfNew(inner, batch);
      // Handing the error back makes the surrounding InTx roll back, which removes the two good
      // chunks.
      return r.Err ? base::Status(base::Fail(*r.Err)) : base::Ok();
    };
    if (c.callerTx) {
      EXPECT_FALSE(t.counting->InTx(ctx, run).has_value());
    } else {
      (void)run(ctx);
    }
    ASSERT_TRUE(r.Err.has_value()) << "caller tx " << c.callerTx;
    EXPECT_TRUE(r.Err->Text().starts_with("sqlite message projection repo: insert chunk if new: ")) << r.Err->Text();
    EXPECT_EQ(r.Inserted, 1000);
    EXPECT_EQ(count(), c.stored) << "caller tx " << c.callerTx;
  }
}

TEST_F(MessageProjectionRepositoryTest, ReceiptMergeOnlyMovesForwardAndKeepsTheVersion) {
  auto stored = msg("R1", 500);
  stored.DeliveredAt = base::TimeFromMillis(1000);
  ASSERT_EQ(repo.InsertIfNew(ctx, stored), true);
  auto version = [&] { return (*repo.FindByPlatformID(ctx, kChannel, "R1"))->Version; };
  const int64_t v0 = version();

  struct Case {
    std::optional<int64_t> incoming;
    int64_t expect;
  };
  // The cases build on one another: 900 and no value leave 1000, 1100 moves it on, and the final
  // 1000 no longer beats 1100.
  for (const Case& c : {Case{900, 1000}, Case{std::nullopt, 1000}, Case{1100, 1100}, Case{1000, 1100}}) {
    auto copy = msg("R1", 500);
    copy.DeliveredAt = base::TimePtrFromMillis(c.incoming);
    copy.SeenAt = base::TimeFromMillis(50);  // carries a receipt so the merge runs even without delivery
    auto r = repo.UpsertAllIfNew(ctx, {copy});
    ASSERT_FALSE(r.Err.has_value());
    EXPECT_EQ(r.Inserted, 0);
    EXPECT_EQ(delivered("R1"), c.expect);
  }
  EXPECT_EQ(version(), v0);
}

TEST_F(MessageProjectionRepositoryTest, UpdateReceiptsKeepTheLaterTimeAndAdvanceTheVersion) {
  auto m = msg("U1", 500);
  ASSERT_TRUE(repo.InsertIfNew(ctx, m));
  ASSERT_TRUE(repo.UpdateSeen(ctx, m.ID, base::TimeFromMillis(2000)));
  // An earlier time than the stored 2000: the value stays, yet this call still advances the
  // version.
  ASSERT_TRUE(repo.UpdateSeen(ctx, m.ID, base::TimeFromMillis(1500)));
  ASSERT_TRUE(repo.UpdateDelivered(ctx, m.ID, base::TimeFromMillis(1200)));
  ASSERT_TRUE(repo.UpdateDelivered(ctx, "missing", base::TimeFromMillis(1200)));
  auto back = repo.Find(ctx, m.ID);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(base::Millis(*(*back)->SeenAt), 2000);
  EXPECT_EQ(base::Millis(*(*back)->DeliveredAt), 1200);
  // Three updates matched the row, including the one that kept the old time; the call for
  // "missing" touched nothing.
  EXPECT_EQ((*back)->Version, 3);
}

TEST_F(MessageProjectionRepositoryTest, SaveOverwritesReceiptsAndStampsObservedAt) {
  auto m = msg("S1", 500);
  // An empty type is stored as NULL and read back by this side as an empty string.
  m.MessageType = "";
  m.DeliveredAt = base::TimeFromMillis(900);
  const int64_t before = base::Millis(base::Time::Now());
  ASSERT_TRUE(repo.InsertIfNew(ctx, m));
  auto back = *repo.Find(ctx, m.ID);
  EXPECT_GE(base::Millis(back->ObservedAt), before);
  EXPECT_EQ(back->MessageType, "");
  EXPECT_EQ(count("message_type IS NULL"), 1);

  // Save writes receipts as given, so clearing one here erases it, unlike the updates that only
  // move forward.
  back->DeliveredAt.reset();
  back->ApplyEdited({R"({"text":"novo"})"}, base::TimeFromMillis(700));
  ASSERT_TRUE(repo.Save(ctx, *back));
  auto saved = *repo.Find(ctx, m.ID);
  EXPECT_FALSE(saved->DeliveredAt.has_value());
  EXPECT_EQ(saved->Content.text, R"({"text":"novo"})");
  // The row was inserted at version 0 and Save adds one to the stored value.
  EXPECT_EQ(saved->Version, 1);

  // Through the write side a NULL type reads as TEXT.
  SqliteMessageRepository writeSide(t.pool, std::make_shared<testing::RecordingEvents>());
  auto entity = writeSide.Find(ctx, m.ID);
  ASSERT_TRUE(entity && entity->has_value());
  EXPECT_EQ((*entity)->MessageType(), "TEXT");
  EXPECT_TRUE((*entity)->CreatedAt.Equal(saved->ObservedAt));
}

TEST_F(MessageProjectionRepositoryTest, ListByRemotePagesNewestFirstWithAStrictCursor) {
  std::vector<projections::Message> batch;
  for (int i = 0; i < 60; ++i) batch.push_back(msg("L" + std::to_string(i), 10000 + i * 10));
  // The newest message of all, so it would lead the page if the chat filter failed.
  batch.push_back(msg("other-chat", 99999, "66@s.whatsapp.net"));
  ASSERT_EQ(repo.UpsertAllIfNew(ctx, batch).Inserted, 61);

  auto page = repo.ListByRemote(ctx, kChannel, "55@s.whatsapp.net", {});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 50u);
  EXPECT_EQ((*page)[0].PlatformMessageID, "L59");
  // The first page runs from L59 to L10. The cursor is L10's time, 10100, and being strict it
  // leaves L10 out, so the next three are L9, L8 and L7.
  auto next = repo.ListByRemote(ctx, kChannel, "55@s.whatsapp.net",
                                {.Limit = 3, .Before = page->back().OccurredAt});
  ASSERT_EQ(next->size(), 3u);
  EXPECT_EQ((*next)[0].PlatformMessageID, "L9");
  EXPECT_EQ((*next)[2].PlatformMessageID, "L7");
}

TEST_F(MessageProjectionRepositoryTest, ListByRemoteBreaksTiesByObservedAt) {
  ASSERT_TRUE(repo.InsertIfNew(ctx, msg("first", 5000)));
  // Two inserts can fall in the same millisecond, so the first row's stamp is pushed back to make
  // the order certain.
  ASSERT_TRUE(t.db().Exec(ctx, "UPDATE gateway_messages SET observed_at = 1"));
  ASSERT_TRUE(repo.InsertIfNew(ctx, msg("second", 5000)));
  auto page = repo.ListByRemote(ctx, kChannel, "55@s.whatsapp.net", {.Limit = 10});
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].PlatformMessageID, "second");
}

TEST_F(MessageProjectionRepositoryTest, LIDAddressesAreListedOnceAndRewritten) {
  // Covers a repeated address, an upper-case suffix that must also match, two addresses of other
  // kinds, and one in another channel that must not be listed.
  std::vector<projections::Message> batch = {msg("a", 1, "111@lid"), msg("b", 2, "111@lid"), msg("c", 3, "222@LID"),
                                             msg("d", 4, "55@s.whatsapp.net"), msg("e", 5, "123@g.us"),
                                             msg("f", 6, "333@lid", kOther)};
  ASSERT_EQ(repo.UpsertAllIfNew(ctx, batch).Inserted, 6);
  auto lids = repo.FindDistinctLIDRemoteIDs(ctx, kChannel);
  ASSERT_TRUE(lids.has_value());
  // Sorted so that the check does not depend on the order in which the query returns them.
  std::sort(lids->begin(), lids->end());
  EXPECT_EQ(*lids, (std::vector<std::string>{"111@lid", "222@LID"}));

  t.counting->Reset();
  EXPECT_TRUE(repo.RewriteRemoteIDs(ctx, kChannel, {})->empty());
  EXPECT_EQ(t.counting->Total(), 0);
  // Both messages under 111@lid move with a single pair, and the returned copies already carry the
  // new address.
  auto moved = repo.RewriteRemoteIDs(ctx, kChannel, {{"111@lid", "77@s.whatsapp.net"}});
  ASSERT_TRUE(moved.has_value());
  ASSERT_EQ(moved->size(), 2u);
  for (const auto& m : *moved) EXPECT_EQ(m.RemoteID, "77@s.whatsapp.net");
  EXPECT_EQ(count("remote_id = '77@s.whatsapp.net'"), 2);
}

}  // namespace
}  // namespace tolm::gateway::channel::repositories
