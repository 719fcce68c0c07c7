#include "gateway/internal/channel/repositories/channel_repository.h"

#include <gtest/gtest.h>

#include "base/sqlite/tx.h"
#include "gateway/internal/channel/repositories/testing/store_fixture.h"

namespace tolm::gateway::channel::repositories {
namespace {

using testing::RecordingEvents;
using testing::TestStore;

class ChannelRepositoryTest : public ::testing::Test {
 protected:
  entities::Channel channel(const std::string& name, const std::string& owner = "owner-1") {
    auto ch = entities::NewChannel({.Name = name, .Platform = "WHATSAPP", .OwnerID = owner});
    EXPECT_TRUE(ch.has_value());
    return *ch;
  }
  // A row written directly, for states the entity API does not reach in one step.
  void insertRow(const std::string& id, const std::string& owner, const std::string& name, const std::string& status,
                 const std::string& ownerRemote, int64_t createdAt, const std::string& platform = "WHATSAPP") {
    auto r = t.db().Exec(base::Context::Background(),
                         "INSERT INTO gateway_channels (id, owner_id, platform, name, owner_remote_id, credentials, "
                         "status, created_at, updated_at, version) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, 1)",
                         id, owner, platform, name, ownerRemote, status, createdAt, createdAt);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  int64_t column(const std::string& id, const std::string& col) {
    auto row = t.db().QueryRow(base::Context::Background(), "SELECT " + col + " FROM gateway_channels WHERE id = ?", id);
    EXPECT_TRUE(row.has_value());
    return row ? *row->GetInt64(0) : -1;
  }

  TestStore t;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  SqliteChannelRepository repo{t.counting, events};
  base::Context ctx = base::Context::Background();
};

TEST_F(ChannelRepositoryTest, SaveStoresEventsThenTheRowAndVersionsMoveFromTheStoredValue) {
  auto ch = channel("Vendas");
  ch.Credentials = {};
  const base::Time created = ch.CreatedAt;
  ASSERT_TRUE(repo.Save(ctx, ch));
  EXPECT_EQ(events->Names(), std::vector<std::string>{"channel.channel_created"});
  EXPECT_EQ(column(ch.ID.String(), "version"), 1);

  ch.Version = 40;
  ch.CreatedAt = base::Time::Unix(5);
  ch.SetConnecting();
  ASSERT_TRUE(repo.Save(ctx, ch));
  ASSERT_TRUE(repo.Save(ctx, ch));  // nothing pending: no event storage, the row is still written
  EXPECT_EQ(events->Calls(), 2);
  EXPECT_EQ(column(ch.ID.String(), "version"), 3);
  EXPECT_EQ(column(ch.ID.String(), "created_at"), base::Millis(created));

  auto found = repo.Find(ctx, ch.ID.String());
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->Credentials.text, "{}");
  EXPECT_EQ((*found)->Status, "CONNECTING");
  EXPECT_EQ((*found)->Version, 3);
  EXPECT_TRUE((*found)->PullDomainEvents().empty());
  EXPECT_EQ((*found)->CreatedAt.OffsetSeconds(), 0);
}

TEST_F(ChannelRepositoryTest, FailedEventStorageWritesNoRow) {
  auto ch = channel("Vendas");
  events->FailWith(base::Error::New("disk full"));
  auto s = repo.Save(ctx, ch);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "sqlite channel repo: save domain events: disk full");
  auto found = repo.Find(ctx, ch.ID.String());
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

TEST_F(ChannelRepositoryTest, EmptyLookupsRunNoStatement) {
  t.counting->Reset();
  auto byId = repo.Find(ctx, "");
  auto byName = repo.FindByName(ctx, "");
  ASSERT_TRUE(byId && byName);
  EXPECT_FALSE(byId->has_value() || byName->has_value());
  EXPECT_EQ(t.counting->Total(), 0);
  ASSERT_TRUE(repo.Delete(ctx, "no-such-id"));
}

TEST_F(ChannelRepositoryTest, DeletedChannelsAreFoundByIdOnly) {
  insertRow("11111111-1111-4111-8111-111111111111", "o", "Gone", "DELETED", "", 1000);
  insertRow("22222222-2222-4222-8222-222222222222", "o", "Older", "CREATED", "", 2000);
  insertRow("33333333-3333-4333-8333-333333333333", "o", "Newer", "CREATED", "", 3000);
  EXPECT_TRUE(repo.Find(ctx, "11111111-1111-4111-8111-111111111111")->has_value());
  EXPECT_FALSE(repo.FindByName(ctx, "Gone")->has_value());
  auto newest = repo.FindByOwnerAndPlatform(ctx, "o", "WHATSAPP");
  ASSERT_TRUE(newest && newest->has_value());
  EXPECT_EQ((*newest)->Name, "Newer");
  EXPECT_FALSE(repo.FindByOwnerAndPlatform(ctx, "o", "INTERNAL")->has_value());
}

TEST_F(ChannelRepositoryTest, FindAllPagesNewestFirstAndCountsAllNonDeleted) {
  for (int i = 1; i <= 5; ++i) {
    insertRow("00000000-0000-4000-8000-00000000000" + std::to_string(i), "o", "c" + std::to_string(i), "CREATED", "",
              i * 1000);
  }
  insertRow("00000000-0000-4000-8000-000000000009", "o", "deleted", "DELETED", "", 9000);
  insertRow("00000000-0000-4000-8000-000000000008", "other", "theirs", "CREATED", "", 8000);
  auto page = repo.FindAll(ctx, "o", 2, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Total, 5);
  ASSERT_EQ(page->Channels.size(), 2u);
  EXPECT_EQ(page->Channels[0].Name, "c5");
  EXPECT_EQ(page->Channels[1].Name, "c4");
  auto second = repo.FindAll(ctx, "o", 2, 2);
  ASSERT_EQ(second->Channels.size(), 2u);
  EXPECT_EQ(second->Channels[0].Name, "c3");
  EXPECT_EQ(second->Channels[1].Name, "c2");
}

TEST_F(ChannelRepositoryTest, FindAllActiveNeedsAnAccountAddress) {
  insertRow("00000000-0000-4000-8000-000000000001", "o", "connecting", "CONNECTING", "55@s.whatsapp.net", 2000);
  insertRow("00000000-0000-4000-8000-000000000002", "o", "connected-no-address", "CONNECTED", "", 1000);
  insertRow("00000000-0000-4000-8000-000000000003", "p", "connected", "CONNECTED", "56@s.whatsapp.net", 1500);
  insertRow("00000000-0000-4000-8000-000000000004", "o", "down", "DISCONNECTED", "57@s.whatsapp.net", 500);
  auto active = repo.FindAllActive(ctx);
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].Name, "connected");
  EXPECT_EQ((*active)[1].Name, "connecting");
}

// A start decides on the status as it reads once the connection events not yet handled are applied as their
// handlers will apply them; a dead row is never handled and tells nothing.
TEST_F(ChannelRepositoryTest, FindAllActiveAppliesTheConnectionEventsNotYetHandled) {
  const std::string loggedOut = "00000000-0000-4000-8000-000000000011";
  const std::string reconnected = "00000000-0000-4000-8000-000000000012";
  const std::string restarted = "00000000-0000-4000-8000-000000000013";
  const std::string pairing = "00000000-0000-4000-8000-000000000014";
  const std::string dead = "00000000-0000-4000-8000-000000000015";
  insertRow(loggedOut, "o", "logged-out", "CONNECTED", "51@s.whatsapp.net", 1000);
  insertRow(reconnected, "o", "reconnected", "DISCONNECTED", "52@s.whatsapp.net", 2000);
  insertRow(restarted, "o", "restarted", "CONNECTING", "53@s.whatsapp.net", 3000);
  insertRow(pairing, "o", "pairing", "CONNECTING", "", 4000);
  insertRow(dead, "o", "dead", "CONNECTED", "55@s.whatsapp.net", 5000);
  int n = 0;
  // An event in the log and, unless `logOnly`, its outbox row waiting in the domain lane (dead when asked).
  auto event = [&](const std::string& channel, const std::string& name, const std::string& platformData,
                   bool logOnly = false, bool deadRow = false) {
    const std::string id = "10000000-0000-4000-8000-0000000000" + std::to_string(10 + ++n);
    const std::string payload =
        R"({"channelId":")" + channel + R"(","platform":"WHATSAPP")" + platformData + R"(,"ownerId":"o"})";
    ASSERT_TRUE(t.db().Exec(ctx,
                            "INSERT INTO shared_events (id, name, entity_id, owner_id, payload, source, occurred_at) "
                            "VALUES (?, ?, ?, 'o', ?, 'gateway', ?)",
                            id, name, channel, payload, int64_t{n}));
    if (logOnly) return;
    ASSERT_TRUE(t.db().Exec(ctx,
                            "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at, "
                            "dead_at) VALUES (?1, ?2, ?3, 'o', ?4, 'gateway', ?5, CASE WHEN ?6 THEN ?5 END)",
                            id, name, channel, R"({"payload":)" + payload + "}", int64_t{n}, int64_t{deadRow}));
  };
  const std::string stop = R"(,"platformData":{"gatewayStop":true})";
  event(loggedOut, "channel.gateway_logged_out", "");
  event(reconnected, "channel.gateway_connected", "");
  event(reconnected, "channel.gateway_disconnected", stop);
  event(restarted, "channel.gateway_disconnected", "");
  event(restarted, "channel.channel_connecting", "", true);
  event(pairing, "channel.gateway_disconnected", stop);
  event(dead, "channel.gateway_logged_out", "", false, true);
  auto active = repo.FindAllActive(ctx);
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  std::vector<std::string> names;
  for (const auto& ch : *active) names.push_back(ch.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"reconnected", "restarted", "dead"}));
}

TEST_F(ChannelRepositoryTest, ARowWithABadIdFailsTheReadAndItsList) {
  insertRow("not-a-uuid", "o", "bad", "CREATED", "", 1000);
  insertRow("00000000-0000-4000-8000-000000000001", "o", "good", "CREATED", "", 2000);
  auto one = repo.Find(ctx, "not-a-uuid");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().Text().starts_with(R"(sqlite channel repo: parse id "not-a-uuid": )"));
  EXPECT_FALSE(repo.FindAll(ctx, "o", 10, 0).has_value());
}

TEST_F(ChannelRepositoryTest, SaveInsideATransactionRollsBackWithIt) {
  auto ch = channel("Vendas");
  auto s = base::sqlite::RunInTx(t.db(), ctx, [&](const base::Context& tx) -> base::Status {
    if (auto r = repo.Save(tx, ch); !r) return r;
    return base::Fail(base::Error::New("use case failed"));
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(repo.Find(ctx, ch.ID.String())->has_value());
}

}  // namespace
}  // namespace tolm::gateway::channel::repositories
