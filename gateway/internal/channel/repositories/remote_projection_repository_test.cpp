#include "gateway/internal/channel/repositories/remote_projection_repository.h"

#include <gtest/gtest.h>

#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/channel/repositories/remote_repository.h"
#include "gateway/internal/channel/repositories/testing/store_fixture.h"

namespace tolm::gateway::channel::repositories {
namespace {

using testing::TestStore;

const std::string kChannel = "0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d";

projections::Remote chat(const std::string& id, const std::string& name = "", const std::string& type = "USER") {
  return projections::Remote{.ChannelID = kChannel, .RemoteID = id, .Type = type, .Platform = "WHATSAPP",
                             .Name = name, .CreatedAt = base::TimeFromMillis(1000), .UpdatedAt = base::TimeFromMillis(1000)};
}

projections::Message message(const std::string& remote, int64_t occurredMs, const std::string& direction = "RECEIVED") {
  return projections::Message{.ID = base::Uuid::NewV4().String(), .ChannelID = kChannel, .RemoteID = remote,
                              .PlatformMessageID = base::Uuid::NewV4().String(), .Direction = direction,
                              .Platform = "WHATSAPP", .SenderRemoteID = remote, .Content = {"{}"},
                              .OccurredAt = base::TimeFromMillis(occurredMs)};
}

class RemoteProjectionRepositoryTest : public ::testing::Test {
 protected:
  projections::Remote get(const std::string& id) {
    auto r = repo.Find(ctx, kChannel, id);
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : projections::Remote{};
  }
  std::vector<std::string> ids(const ListOptions& o) {
    auto list = repo.List(ctx, kChannel, o);
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> out;
    for (const auto& r : *list) out.push_back(r.RemoteID);
    return out;
  }
  int64_t memberships(const std::string& where = "1") {
    return *t.db().QueryRow(ctx, "SELECT COUNT(*) FROM gateway_remote_memberships WHERE " + where)->GetInt64(0);
  }

  TestStore t;
  SqliteRemoteProjectionRepository repo{t.counting};
  SqliteMessageProjectionRepository messages{t.pool};
  base::Context ctx = base::Context::Background();
};

TEST_F(RemoteProjectionRepositoryTest, SaveAndInsertIfNewKeepTheKeyCreationAndMoveTheVersion) {
  auto r = chat("55@s.whatsapp.net", "Ana");
  EXPECT_EQ(repo.InsertIfNew(ctx, r), true);
  r.Name = "changed";
  EXPECT_EQ(repo.InsertIfNew(ctx, r), false);
  EXPECT_EQ(get("55@s.whatsapp.net").Name, "Ana");

  auto stored = get("55@s.whatsapp.net");
  stored.Version = 77;
  stored.CreatedAt = base::TimeFromMillis(5);
  stored.AvatarURL = "";
  stored.LastMessageID = "";  // a present empty id stays an empty text
  ASSERT_TRUE(repo.Save(ctx, stored));
  auto back = get("55@s.whatsapp.net");
  EXPECT_EQ(back.Version, 1);
  EXPECT_EQ(base::Millis(back.CreatedAt), 1000);
  EXPECT_EQ(back.AvatarURL, "");
  ASSERT_TRUE(back.LastMessageID.has_value());
  EXPECT_EQ(*back.LastMessageID, "");
  EXPECT_FALSE(repo.Find(ctx, kChannel, "nobody")->has_value());
}

TEST_F(RemoteProjectionRepositoryTest, LatestMessageMovesThePreviewOnlyForwardAndCountsReceived) {
  ASSERT_TRUE(repo.InsertIfNew(ctx, chat("c")));
  auto m1 = message("c", 2000);
  auto same = message("c", 2000);
  auto sent = message("c", 3000, "SENT");
  ASSERT_TRUE(repo.ApplyLatestMessage(ctx, m1));
  ASSERT_TRUE(repo.ApplyLatestMessage(ctx, same));
  ASSERT_TRUE(repo.ApplyLatestMessage(ctx, message("c", 1000)));
  auto r = get("c");
  EXPECT_EQ(*r.LastMessageID, m1.ID);
  EXPECT_EQ(r.UnreadMessageCount, 3);
  ASSERT_TRUE(repo.ApplyLatestMessage(ctx, sent));
  r = get("c");
  EXPECT_EQ(*r.LastMessageID, sent.ID);
  EXPECT_EQ(base::Millis(*r.LastMessageAt), 3000);
  EXPECT_EQ(r.UnreadMessageCount, 3);
  EXPECT_EQ(r.Version, 0);
  ASSERT_TRUE(repo.ApplyLatestMessage(ctx, message("no-row", 5000)));
  EXPECT_FALSE(repo.Find(ctx, kChannel, "no-row")->has_value());
}

TEST_F(RemoteProjectionRepositoryTest, PreviewBackfillAndRecompute) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(repo.InsertIfNew(ctx, chat(id)));
  auto a1 = message("a", 1000), a2 = message("a", 2000), b1 = message("b", 1000);
  ASSERT_EQ(messages.UpsertAllIfNew(ctx, {a1, a2, b1}).Inserted, 3);
  auto bNewer = message("b", 9000);
  ASSERT_TRUE(repo.ApplyHistoricalMessages(ctx, {bNewer}));  // stored preview newer than b's rows
  EXPECT_EQ(get("b").UnreadMessageCount, 0);

  ASSERT_TRUE(repo.BackfillLastMessagePreview(ctx, kChannel));
  EXPECT_EQ(*get("a").LastMessageID, a2.ID);
  EXPECT_EQ(*get("b").LastMessageID, bNewer.ID);
  EXPECT_FALSE(get("c").LastMessageID.has_value());

  ASSERT_TRUE(repo.RecomputePreviewIfLatest(ctx, kChannel, "a", a1.ID));  // not the preview: nothing
  EXPECT_EQ(*get("a").LastMessageID, a2.ID);
  ASSERT_TRUE(t.db().Exec(ctx, "UPDATE gateway_messages SET deleted_at = 1 WHERE id = ?", a2.ID));
  ASSERT_TRUE(repo.RecomputePreviewIfLatest(ctx, kChannel, "a", a2.ID));
  EXPECT_EQ(*get("a").LastMessageID, a1.ID);
  EXPECT_EQ(base::Millis(*get("a").LastMessageAt), 1000);
  ASSERT_TRUE(t.db().Exec(ctx, "UPDATE gateway_messages SET deleted_at = 1 WHERE id = ?", a1.ID));
  ASSERT_TRUE(repo.RecomputePreviewIfLatest(ctx, kChannel, "a", a1.ID));
  EXPECT_FALSE(get("a").LastMessageID.has_value());
  EXPECT_FALSE(get("a").LastMessageAt.has_value());
}

TEST_F(RemoteProjectionRepositoryTest, ListFiltersCursorAndSearchPattern) {
  auto dated = [&](const std::string& id, const std::string& name, int64_t lastMs, const std::string& type = "USER") {
    auto r = chat(id, name, type);
    if (lastMs > 0) {
      r.LastMessageAt = base::TimeFromMillis(lastMs);
      r.LastMessageID = "m-" + id;
    }
    ASSERT_TRUE(repo.Save(ctx, r));
  };
  dated("u1", "ana_maria", 3000);
  dated("u2", "anaXmaria", 2000);
  dated("g1", "Grupo", 1000, "GROUP");
  dated("u3", "ANA", 0);
  EXPECT_EQ(ids({}), (std::vector<std::string>{"u1", "u2", "g1", "u3"}));
  EXPECT_EQ(ids({.Cursor = base::TimeFromMillis(2000)}), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(ids({.Search = "ana_maria"}), (std::vector<std::string>{"u1", "u2"}));  // _ matches any one character
  EXPECT_EQ(ids({.Search = "ana"}), (std::vector<std::string>{"u1", "u2", "u3"}));   // ASCII case ignored
  EXPECT_EQ(ids({.Search = "' OR 1=1 --"}), std::vector<std::string>{});
  EXPECT_EQ(ids({.Type = "GROUP"}), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(ids({.Limit = 1}), (std::vector<std::string>{"u1"}));
  auto pinned = get("u2");
  pinned.ApplyPinned(base::TimeFromMillis(1));
  ASSERT_TRUE(repo.Save(ctx, pinned));
  EXPECT_EQ(ids({.OnlyPinned = true}), (std::vector<std::string>{"u2"}));
}

TEST_F(RemoteProjectionRepositoryTest, ListDefaultsToFiftyRows) {
  std::vector<projections::Remote> many;
  for (int i = 0; i < 1001; ++i) many.push_back(chat("r" + std::to_string(i)));
  t.counting->Reset();
  ASSERT_TRUE(repo.UpsertAll(ctx, many));
  EXPECT_EQ(t.counting->Count("INSERT INTO gateway_remotes"), 3);
  EXPECT_EQ(ids({}).size(), 50u);
  EXPECT_EQ(ids({.Limit = -1}).size(), 50u);
  EXPECT_EQ(ids({.Limit = 1000}).size(), 1000u);
}

TEST_F(RemoteProjectionRepositoryTest, ContactSnapshotReplacesOnlyNameAndAvatar) {
  auto r = chat("c", "old", "GROUP");
  r.AvatarURL = "https://pps.example/old.jpg";
  r.PinnedAt = base::TimeFromMillis(10);
  r.Archived = true;
  r.MuteExpiration = base::TimeFromMillis(20);
  r.UnreadMessageCount = 4;
  r.LastMessageAt = base::TimeFromMillis(30);
  r.LastMessageID = "m";
  ASSERT_TRUE(repo.Save(ctx, r));
  auto snap = chat("c", "new", "USER");
  snap.CreatedAt = base::TimeFromMillis(99999);
  ASSERT_TRUE(repo.UpsertContactSnapshot(ctx, {snap, chat("fresh", "Fresh")}));
  auto back = get("c");
  EXPECT_EQ(back.Name, "new");
  EXPECT_EQ(back.AvatarURL, "");
  EXPECT_EQ(back.Type, "GROUP");
  EXPECT_TRUE(back.Archived);
  EXPECT_EQ(back.UnreadMessageCount, 4);
  EXPECT_EQ(*back.LastMessageID, "m");
  EXPECT_EQ(base::Millis(*back.PinnedAt), 10);
  EXPECT_EQ(base::Millis(*back.MuteExpiration), 20);
  EXPECT_EQ(base::Millis(back.CreatedAt), 1000);
  EXPECT_EQ(back.Version, 1);
  EXPECT_EQ(get("fresh").Version, 1);

  ASSERT_TRUE(repo.UpdateAvatar(ctx, kChannel, "c", ""));
  EXPECT_EQ(*t.db().QueryRow(ctx, "SELECT COUNT(*) FROM gateway_remotes WHERE avatar_url = ''")->GetInt64(0), 1);
  ASSERT_TRUE(repo.ResetUnreadCount(ctx, kChannel, "c"));
  EXPECT_EQ(get("c").UnreadMessageCount, 0);
}

TEST_F(RemoteProjectionRepositoryTest, MembershipReplacement) {
  ASSERT_TRUE(repo.AddMember(ctx, kChannel, "no-group-row@g.us", {.MemberID = "m1", .IsAdmin = false}));
  ASSERT_TRUE(repo.AddMember(ctx, kChannel, "no-group-row@g.us", {.MemberID = "m1", .IsAdmin = true}));
  EXPECT_EQ(memberships("is_admin = 1"), 1);
  ASSERT_TRUE(repo.RemoveMember(ctx, kChannel, "no-group-row@g.us", "absent"));

  ASSERT_TRUE(repo.UpdateMembership(ctx, kChannel, "g@g.us",
                                    {{.MemberID = "x", .JoinedAt = base::TimeFromMillis(1)},
                                     {.MemberID = "x", .IsAdmin = true, .JoinedAt = base::TimeFromMillis(2)}}));
  EXPECT_EQ(memberships("group_id = 'g@g.us' AND is_admin = 1 AND joined_at = 2"), 1);

  ASSERT_TRUE(repo.BulkUpdateMemberships(ctx, kChannel, {}));
  EXPECT_EQ(memberships(), 2);

  std::map<std::string, std::vector<MembershipRow>> groups;
  for (int i = 0; i < 4001; ++i) groups["big@g.us"].push_back({.MemberID = "m" + std::to_string(i)});
  t.counting->Reset();
  ASSERT_TRUE(repo.BulkUpdateMemberships(ctx, kChannel, groups));
  EXPECT_EQ(t.counting->Count("INSERT INTO gateway_remote_memberships"), 3);
  EXPECT_EQ(memberships(), 4001);

  ASSERT_TRUE(repo.BulkUpdateMemberships(ctx, kChannel, {{"big@g.us", {}}, {"other@g.us", {}}}));
  EXPECT_EQ(memberships(), 0);
}

TEST_F(RemoteProjectionRepositoryTest, WriteSideDerivesTheIdentifierFromTheKeyText) {
  SqliteRemoteRepository writeSide(t.pool, std::make_shared<testing::RecordingEvents>());
  const std::string upper = "0B9A3C1E-5F27-4D8A-9B6C-1E2F3A4B5C6D";
  EXPECT_NE(RemoteEntityID(kChannel, "r"), RemoteEntityID(upper, "r"));
  EXPECT_EQ(RemoteEntityID(kChannel, "r"), base::Uuid::NewV5(*base::Uuid::Parse("7f8e3d2c-1a4b-5c6d-8e9f-0a1b2c3d4e5f"),
                                                             std::string_view(kChannel + "|r")));

  EXPECT_FALSE(writeSide.Find(ctx, "not-a-uuid", "r")->has_value());
  auto bad = chat("r");
  bad.ChannelID = "not-a-uuid";
  ASSERT_TRUE(repo.Save(ctx, bad));
  auto failed = writeSide.Find(ctx, "not-a-uuid", "r");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with(R"(sqlite remote repo: parse channel_id "not-a-uuid": )"));

  ASSERT_TRUE(repo.Save(ctx, chat("r", "Ana")));
  auto entity = writeSide.Find(ctx, kChannel, "r");
  ASSERT_TRUE(entity && entity->has_value());
  EXPECT_EQ((*entity)->OwnerID(), "");  // no channel row
  ASSERT_TRUE((*entity)->Archive());
  ASSERT_TRUE(writeSide.Save(ctx, **entity));
  auto back = get("r");
  EXPECT_TRUE(back.Archived);
  EXPECT_EQ(back.Name, "Ana");
  EXPECT_EQ(back.Version, 1);
}

}  // namespace
}  // namespace tolm::gateway::channel::repositories
