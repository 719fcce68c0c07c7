/*
 * Drives the channel use cases from create to delete against a stored repository, a pool of live
 * instances and a factory that makes scripted ones. Each test stores a row, puts an instance in
 * the pool or scripts the next one through factory->prepare, runs a handler, then compares the
 * answer with the stored status and the recorded events. Row and instance are often given
 * different statuses on purpose, which shows which of the two a handler trusts. The tests about
 * timing run connect on a second thread, or hook into the platform call, to place another change
 * in the middle of it.
 */
#include "gateway/internal/channel/usecases/channel_lifecycle.h"

#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"
#include "testkit/eventually.h"

namespace tolm::gateway::channel::usecases {
namespace {

// Joins code and message so that one comparison checks both. An error that is no AppError gets the
// prefix "plain: ", which lets a test prove that it came through without being given a code.
std::string codeOf(const base::Error& e) {
  const auto* app = e.As<core::AppError>();
  return app ? app->Code + " " + app->Message : "plain: " + e.Text();
}

class LifecycleTest : public ::testing::Test, protected testing::UseCaseFixture {};

TEST_F(LifecycleTest, CreateStoresTheChannelAndRefusesATakenName) {
  CreateChannelHandler create(repo, uow);
  auto out = create.Execute(ctx, {.Name = "sales", .Platform = "WHATSAPP", .OwnerID = "owner-a"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->Status, "CREATED");
  // The handler reads the real clock, so only the shape can be checked here. regex_match must
  // cover the whole string, so a fraction of a second or a numeric offset would fail.
  EXPECT_TRUE(std::regex_match(out->CreatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << out->CreatedAt;
  EXPECT_EQ(StoredStatus(out->ID), "CREATED");
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"channel.channel_created"}));

  // Any owner's channel holds the name.
  auto again = create.Execute(ctx, {.Name = "sales", .Platform = "WHATSAPP", .OwnerID = "owner-b"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(codeOf(again.error()), "INTEGRATION_NAME_ALREADY_EXISTS channel name already exists");
}

TEST_F(LifecycleTest, CreatedAtIsUtcToTheSecond) {
  // 10:30 at an offset of 3600 seconds is 09:30 in UTC, and the 123456789 nanoseconds are dropped.
  auto t = base::Time::Date(2026, 2, 19, 10, 30, 0, 123456789, 3600);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatCreatedAt(*t), "2026-02-19T09:30:00Z");
}

TEST_F(LifecycleTest, GetOrCreateNamesTheChannelAfterPlatformAndOwner) {
  GetOrCreateChannelHandler handler(repo, uow);
  const std::string owner = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  auto first = handler.Execute(ctx, {.Platform = "WHATSAPP", .OwnerID = owner});
  ASSERT_TRUE(first.has_value());
  // The name is the platform in lower case, a hyphen and the first eight characters of the owner.
  EXPECT_EQ(first->Name, "whatsapp-7c9e6679");
  EXPECT_EQ(first->Platform, "WHATSAPP");
  EXPECT_TRUE(first->Created);
  // The same platform and owner again give the stored channel back, with Created telling the two
  // outcomes apart.
  auto second = handler.Execute(ctx, {.Platform = "WHATSAPP", .OwnerID = owner});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_FALSE(second->Created);
  // No name check: another owner with the same first eight characters gets a channel of the same name.
  auto other = handler.Execute(ctx, {.Platform = "WHATSAPP", .OwnerID = "7c9e6679-0000-40de-944b-e07fc1f90ae7"});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Name, "whatsapp-7c9e6679");
  EXPECT_NE(other->ID, first->ID);
}

TEST_F(LifecycleTest, ListPagesWithADefaultOfTwenty) {
  // 22 rows exceed the default page by two, so a missing limit would show. The row of owner-b
  // would raise the total to 23 if the owner filter were lost.
  for (int i = 0; i < 22; ++i) Stored("ch-" + std::to_string(i), "owner-a", "CREATED");
  Stored("other", "owner-b", "CREATED");
  ListChannelsHandler list(repo);
  // A limit of 0 selects the default page size; it does not ask for an empty page.
  auto page = list.Execute(ctx, {.OwnerID = "owner-a", .Limit = 0, .Offset = 0});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Items.size(), 20u);
  EXPECT_EQ(page->Total, 22);
  // Offset 50 lies past the 22 rows: the page is empty, yet the total still counts them all.
  auto past = list.Execute(ctx, {.OwnerID = "owner-a", .Limit = 5, .Offset = 50});
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->Items.empty());
  EXPECT_EQ(past->Total, 22);
  // An empty list must be written as [] and not as null.
  EXPECT_EQ(*base::json::Marshal(ListChannelsOutput{.Items = {}, .Total = 0}), R"({"items":[],"total":0})");
}

TEST_F(LifecycleTest, GetAnswersNotFoundForAnUnknownIdAndForAnotherOwner) {
  auto ch = Stored("sales", "owner-a", "CREATED");
  GetChannelHandler get(repo);
  GetChannelInput unknown;
  unknown.ID = base::Uuid::NewV4().String();
  EXPECT_EQ(codeOf(get.Execute(ctx, unknown).error()), "INTEGRATION_NOT_FOUND channel not found");
  GetChannelInput foreign;
  foreign.ID = ch.ID.String();
  // Another owner gets the same code and message as for an unknown id, so the answer does not
  // reveal that the channel exists.
  foreign.CallerOwnerID = "owner-b";
  EXPECT_EQ(codeOf(get.Execute(ctx, foreign).error()), "INTEGRATION_NOT_FOUND channel not found");
  GetChannelInput own;
  own.ID = ch.ID.String();
  own.CallerOwnerID = "owner-a";
  auto out = get.Execute(ctx, own);
  ASSERT_TRUE(out.has_value());
  // Comparing the whole text fixes the names and order of the fields. An unpaired channel still
  // shows ownerRemoteId as an empty string and credentials as an empty object.
  EXPECT_EQ(*base::json::Marshal(*out),
            R"({"id":")" + ch.ID.String() + R"(","name":"sales","platform":"WHATSAPP","ownerRemoteId":"",)"
                R"("credentials":{},"status":"CREATED","createdAt":")" + FormatCreatedAt(ch.CreatedAt) + R"("})");
}

ConnectChannelInput connectIn(const entities::Channel& ch) {
  ConnectChannelInput in;
  in.ID = ch.ID.String();
  return in;
}

TEST_F(LifecycleTest, ConnectAnswersTheFirstCodeAndStoresConnecting) {
  auto ch = Stored("sales", "owner-a", "CREATED");
  // Room for two codes lets both sends finish before anything reads. The scripted channel's copy
  // shares this queue, which is why its size can be checked at the end.
  base::Chan<gateway::QRCodeData> codes(2);
  ASSERT_TRUE(codes.Send(ctx, {.Code = "code-1"}));
  ASSERT_TRUE(codes.Send(ctx, {.Code = "code-2"}));
  // The hook has to be in place before Execute, because connecting is what makes the instance it
  // prepares.
  factory->prepare = [&](testing::ScriptedChannel& c) { c.qr = codes; };
  ConnectChannelHandler connect(repo, pool, uow);
  auto out = connect.Execute(ctx, connectIn(ch));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*base::json::Marshal(*out), R"({"id":")" + ch.ID.String() + R"(","state":"CONNECTING","qrCode":"code-1"})");
  EXPECT_EQ(StoredStatus(ch.ID.String()), "CONNECTING");
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"channel.channel_connecting"}));
  EXPECT_EQ(codes.Size(), 1u);  // the refreshed code stays unread
}

TEST_F(LifecycleTest, ConnectOfALiveChannelStoresNothing) {
  for (const std::string live : {"CONNECTED", "CONNECTING"}) {
    // The row says DISCONNECTED while the pooled instance is live. The answer must follow the
    // instance, and the unchanged row shows that nothing was saved.
    auto ch = Stored("ch-" + live, "owner-a", "DISCONNECTED");
    Pooled(ch, live);
    ConnectChannelHandler connect(repo, pool, uow);
    auto out = connect.Execute(ctx, connectIn(ch));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->State, live);
    EXPECT_EQ(out->QRCode, "");
    EXPECT_EQ(StoredStatus(ch.ID.String()), "DISCONNECTED");
  }
  EXPECT_TRUE(EventNames().empty());
}

TEST_F(LifecycleTest, ConnectOfAPairedChannelConnectsWithoutACode) {
  // The stored remote id is what makes this channel paired; no code stream is scripted, and none
  // is needed.
  auto ch = Stored("sales", "owner-a", "DISCONNECTED", "5511@s.whatsapp.net");
  ConnectChannelHandler connect(repo, pool, uow);
  auto out = connect.Execute(ctx, connectIn(ch));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->State, "CONNECTING");
  EXPECT_EQ(out->QRCode, "");
  EXPECT_EQ(factory->Last()->connects.load(), 1);
  // The new instance must be configured from the row, with the remote id that was paired before
  // and the owner.
  EXPECT_EQ(factory->configs.back().OwnerRemoteID, "5511@s.whatsapp.net");
  EXPECT_EQ(factory->configs.back().OwnerID, "owner-a");
  EXPECT_EQ(StoredStatus(ch.ID.String()), "CONNECTING");

  // A refused session comes back unchanged and stores nothing.
  auto other = Stored("other", "owner-a", "DISCONNECTED");
  factory->prepare = [](testing::ScriptedChannel& c) {
    c.connectError = core::NewBaseError("CHANNEL_DEVICE_INVALIDATED", "gone");
  };
  auto failed = connect.Execute(ctx, connectIn(other));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(codeOf(failed.error()), "CHANNEL_DEVICE_INVALIDATED gone");
  EXPECT_EQ(StoredStatus(other.ID.String()), "DISCONNECTED");
}

TEST_F(LifecycleTest, ConnectWhoseStreamClosesEmptyStillStoresConnecting) {
  auto ch = Stored("sales", "owner-a", "CREATED");
  base::Chan<gateway::QRCodeData> codes(1);
  // Closed before connect reads it, the stream ends at once without a code. That counts as a
  // normal start and not as a failure.
  codes.Close();
  factory->prepare = [&](testing::ScriptedChannel& c) { c.qr = codes; };
  ConnectChannelHandler connect(repo, pool, uow);
  auto out = connect.Execute(ctx, connectIn(ch));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->State, "CONNECTING");
  EXPECT_EQ(out->QRCode, "");
  EXPECT_EQ(StoredStatus(ch.ID.String()), "CONNECTING");
}

TEST_F(LifecycleTest, ConnectWhoseClientLeavesStoresNothing) {
  auto ch = Stored("sales", "owner-a", "CREATED");
  base::Chan<gateway::QRCodeData> codes;  // never gets a code
  factory->prepare = [&](testing::ScriptedChannel& c) { c.qr = codes; };
  auto [reqCtx, cancel] = ctx.WithCancel();
  ConnectChannelHandler connect(repo, pool, uow);
  std::optional<base::Result<ConnectChannelOutput>> out;
  // Execute blocks while it waits for a code, so it needs its own thread. The result is read only
  // after join, which makes the access to it ordered.
  std::thread waiter([&] { out = connect.Execute(reqCtx, connectIn(ch)); });
  // Cancelling before the instance exists could end the call at an earlier step, and the wait for
  // a code would go untested.
  ASSERT_TRUE(testkit::Eventually([&] { return factory->Made() == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(StoredStatus(ch.ID.String()), "CREATED");
  EXPECT_TRUE(EventNames().empty());
}

TEST_F(LifecycleTest, ConnectFinishingAfterADeleteKeepsTheChannelDeleted) {
  auto ch = Stored("sales", "owner-a", "CREATED");
  base::Chan<gateway::QRCodeData> codes(1);
  factory->prepare = [&](testing::ScriptedChannel& c) { c.qr = codes; };
  ConnectChannelHandler connect(repo, pool, uow);
  std::optional<base::Result<ConnectChannelOutput>> out;
  std::thread waiter([&] { out = connect.Execute(ctx, connectIn(ch)); });
  // Once the instance is made, connect has already found the row, so the delete falls between its
  // reading and its storing.
  ASSERT_TRUE(testkit::Eventually([&] { return factory->Made() == 1; }));
  DeleteChannelHandler del(repo, pool, uow);
  DeleteChannelInput din;
  din.ID = ch.ID.String();
  ASSERT_TRUE(del.Execute(ctx, din).has_value());
  // Sent only after the delete has finished, the code releases connect to its storing step when
  // the row is already gone.
  ASSERT_TRUE(codes.Send(ctx, {.Code = "late"}));
  waiter.join();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->QRCode, "late");
  // The outer value says that the query worked, the inner one whether a row was found. Storing
  // CONNECTING late must not bring the row back.
  auto gone = repo->Find(ctx, ch.ID.String());
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// A paired client may connect before the use case stores CONNECTING: the "connected" handler's CONNECTED, stored in
// between, is newer and stays, whatever status the row had before.
TEST_F(LifecycleTest, AConnectionStoredWhileConnectingIsNotUndone) {
  struct Case {
    std::string before;
    std::function<base::Status(const entities::Channel&)> run;
  };
  // In the second case the status is CONNECTED both before the restart and after the handler's
  // save, so comparing statuses alone could not reveal that a newer connection was stored.
  const std::vector<Case> cases = {
      {"DISCONNECTED",
       [&](const entities::Channel& ch) {
         ConnectChannelHandler connect(repo, pool, uow);
         auto out = connect.Execute(ctx, connectIn(ch));
         return out ? base::Ok() : base::Fail(out.error());
       }},
      {"CONNECTED",
       [&](const entities::Channel& ch) {
         RestartChannelHandler restart(repo, pool, uow);
         RestartChannelInput in;
         in.ID = ch.ID.String();
         auto out = restart.Execute(ctx, in);
         return out ? base::Ok() : base::Fail(out.error());
       }},
  };
  for (const auto& c : cases) {
    auto ch = Stored(c.before == "CONNECTED" ? "restarted" : "paired", "owner-a", c.before, "5511@s.whatsapp.net");
    factory->prepare = [&](testing::ScriptedChannel& live) {
      // Runs between the platform call and the use case's own save, which makes the race happen in
      // every round without a second thread.
      live.afterPlatformCall = [&] {
        // What the "connected" handler does once the client reports the connection.
        ASSERT_TRUE(uow->Execute(ctx, [&](const base::Context& tx) -> base::Status {
          auto row = repo->Find(tx, ch.ID.String());
          if (!row) return base::Fail(row.error());
          (*row)->SetConnected("5511@s.whatsapp.net");
          return repo->Save(tx, **row);
        }));
      };
    };
    ASSERT_TRUE(c.run(ch)) << c.before;
    factory->Last()->afterPlatformCall = nullptr;  // the instance outlives this round's channel
    EXPECT_EQ(StoredStatus(ch.ID.String()), "CONNECTED") << c.before;
  }
  // The hook still refers to the last round's channel, which ended with the loop body.
  factory->prepare = nullptr;
}

TEST_F(LifecycleTest, RestartMakesAFreshInstanceAndConnectsIt) {
  auto ch = Stored("sales", "owner-a", "CONNECTED", "5511@s.whatsapp.net");
  auto old = Pooled(ch, "CONNECTED");
  RestartChannelHandler restart(repo, pool, uow);
  RestartChannelInput in;
  in.ID = ch.ID.String();
  auto out = restart.Execute(ctx, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*base::json::Marshal(*out), R"({"id":")" + ch.ID.String() + R"(","state":"CONNECTING"})");
  EXPECT_EQ(old->disconnects.load(), 1);
  // A different pointer shows that restart replaced the instance; reconnecting the old one would
  // fail here.
  EXPECT_NE(factory->Last(), old);
  EXPECT_EQ(factory->Last()->connects.load(), 1);
  EXPECT_EQ(StoredStatus(ch.ID.String()), "CONNECTING");
}

TEST_F(LifecycleTest, LogoutNeedsAPooledChannelAndKeepsTheRow) {
  auto ch = Stored("sales", "owner-a", "CONNECTED", "5511@s.whatsapp.net");
  LogoutChannelHandler logout(repo, pool);
  LogoutChannelInput in;
  in.ID = ch.ID.String();
  // The row says CONNECTED but the pool is empty, so the refusal comes from the pool and not from
  // the stored status.
  EXPECT_EQ(codeOf(logout.Execute(ctx, in).error()), "INTEGRATION_NOT_CONNECTED channel is not connected");

  // Being in the pool is enough: even a DISCONNECTED instance is asked to log out, and its error
  // reaches the caller unchanged. After such a failure the instance stays pooled, so the same call
  // can be repeated.
  auto live = Pooled(ch, "DISCONNECTED");
  live->logoutError = base::Error::New("not paired");
  EXPECT_EQ(codeOf(logout.Execute(ctx, in).error()), "plain: not paired");
  EXPECT_EQ(pool->Count(), 1);

  live->logoutError.reset();
  auto out = logout.Execute(ctx, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->State, "DISCONNECTED");
  EXPECT_EQ(pool->Count(), 0);
  // Logout is built without a unit of work and leaves the stored status as it was, although its
  // answer says DISCONNECTED.
  EXPECT_EQ(StoredStatus(ch.ID.String()), "CONNECTED");
}

TEST_F(LifecycleTest, DeleteDisconnectsRemovesTheRowAndFreesTheName) {
  auto ch = Stored("sales", "owner-a", "CONNECTED", "5511@s.whatsapp.net");
  auto live = Pooled(ch, "CONNECTED");
  DeleteChannelHandler del(repo, pool, uow);
  DeleteChannelInput in;
  in.ID = ch.ID.String();
  auto out = del.Execute(ctx, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*base::json::Marshal(*out), R"({"id":")" + ch.ID.String() + R"("})");
  // Delete closes the connection once but does not log the device out.
  EXPECT_EQ(live->disconnects.load(), 1);
  EXPECT_EQ(live->logouts.load(), 0);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"channel.channel_deleted"}));
  GetChannelInput gin;
  gin.ID = ch.ID.String();
  EXPECT_EQ(codeOf(GetChannelHandler(repo).Execute(ctx, gin).error()), "INTEGRATION_NOT_FOUND channel not found");
  // Names are unique across owners, so even the unrelated owner "x" could not take "sales" while
  // the row remained.
  EXPECT_TRUE(CreateChannelHandler(repo, uow).Execute(ctx, {.Name = "sales", .Platform = "WHATSAPP", .OwnerID = "x"}));
}

TEST_F(LifecycleTest, ChecksRunInOrderNotFoundBeforeABadId) {
  ConnectChannelHandler connect(repo, pool, uow);
  ConnectChannelInput bad;
  // The lookup runs before the id is parsed: text that is no UUID matches no row and is answered
  // like an unknown channel, not with a parsing error.
  bad.ID = "not-a-uuid";
  EXPECT_EQ(codeOf(connect.Execute(ctx, bad).error()), "INTEGRATION_NOT_FOUND channel not found");
}

TEST_F(LifecycleTest, SetPresenceNeedsALiveConnection) {
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  SetPresenceHandler presence(repo, pool);
  SetPresenceInput in{.ID = ch.ID.String(), .Presence = "AVAILABLE", .CallerOwnerID = ""};
  // The row already says CONNECTED, so the refusal shows that the live status decides. Changing
  // only the instance to CONNECTED is then enough.
  auto live = Pooled(ch, "CONNECTING");
  EXPECT_EQ(codeOf(presence.Execute(ctx, in).error()), "INTEGRATION_NOT_CONNECTED channel is not connected");
  live->SetStatus("CONNECTED");
  ASSERT_TRUE(presence.Execute(ctx, in).has_value());
  // The list holds a single call, so the refused attempt did not reach the platform.
  EXPECT_EQ(live->Calls(), (std::vector<std::string>{"presence AVAILABLE true"}));
}

}  // namespace
}  // namespace tolm::gateway::channel::usecases
