/*
 * Runs the chat operation handlers against a stored channel, a pooled live connection that records
 * its platform calls, and the shared_events table. Each handler is built from the fixture's repo,
 * pool, events and uow, so a test can compare what reached the platform with what was stored. The
 * first two tests cover the success path and the payload details. The last one walks through the
 * refusals and checks that no event is left behind.
 */
#include "gateway/internal/channel/usecases/chat_operations.h"

#include <gtest/gtest.h>

#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"

namespace tolm::gateway::channel::usecases {
namespace {

// Flattens an error into one string so a single comparison covers both code and message. The
// "plain: " prefix marks an error that is not an AppError, which shows that a handler passed it on
// without wrapping it.
std::string codeOf(const base::Error& e) {
  const auto* app = e.As<core::AppError>();
  return app ? app->Code + " " + app->Message : "plain: " + e.Text();
}

class ChatOperationsTest : public ::testing::Test, protected testing::UseCaseFixture {
 protected:
  // Ordering by rowid returns payloads in insertion order, so index 0 belongs to the first Execute
  // that stored this event name.
  std::vector<std::string> Payloads(const std::string& name) {
    auto rows = t.db().Query(ctx, "SELECT payload FROM shared_events WHERE name = ? ORDER BY rowid", name);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r.GetText(0));
    return out;
  }
};

TEST_F(ChatOperationsTest, EachOperationCallsThePlatformAndStoresItsEvent) {
  auto ch = Stored("sales", "owner-a", "DISCONNECTED");  // the live status decides, not the stored one
  auto live = Pooled(ch, "CONNECTED");
  const std::string id = ch.ID.String();
  // The argument only serves to deduce the input type. The lambda builds a fresh value and fills
  // the three fields these inputs share, leaving the others at their defaults.
  auto in = [&]<class In>(In) {
    In v;
    v.ChannelID = id;
    v.RemoteID = "5511@s.whatsapp.net";
    v.OwnerID = "owner-a";
    return v;
  };
  ASSERT_TRUE(ArchiveRemoteHandler(repo, pool, events, uow).Execute(ctx, in(ArchiveRemoteInput{})));
  ASSERT_TRUE(UnarchiveRemoteHandler(repo, pool, events, uow).Execute(ctx, in(UnarchiveRemoteInput{})));
  ASSERT_TRUE(PinRemoteHandler(repo, pool, events, uow).Execute(ctx, in(PinRemoteInput{})));
  // The second pin is deliberate: it must produce another platform call and another event, because
  // repeats are not collapsed.
  ASSERT_TRUE(PinRemoteHandler(repo, pool, events, uow).Execute(ctx, in(PinRemoteInput{})));
  ASSERT_TRUE(UnpinRemoteHandler(repo, pool, events, uow).Execute(ctx, in(UnpinRemoteInput{})));
  ASSERT_TRUE(UnmuteRemoteHandler(repo, pool, events, uow).Execute(ctx, in(UnmuteRemoteInput{})));
  ASSERT_TRUE(MarkRemoteAsSeenHandler(repo, pool, events, uow).Execute(ctx, in(MarkRemoteAsSeenInput{})));
  ASSERT_TRUE(MarkRemoteAsUnreadHandler(repo, pool, events, uow).Execute(ctx, in(MarkRemoteAsUnreadInput{})));
  const std::string r = "5511@s.whatsapp.net";
  // Opposite operations share one platform call and differ in its flag: archive true and false,
  // pin true and false, read true and false. Unmute is a mute call with end 0 and flag false.
  EXPECT_EQ(live->Calls(), (std::vector<std::string>{"archive " + r + " true", "archive " + r + " false",
                                                      "pin " + r + " true", "pin " + r + " true", "pin " + r + " false",
                                                      "mute " + r + " 0 false", "read " + r + " true",
                                                      "read " + r + " false"}));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"channel.remote_archived", "channel.remote_unarchived",
                                                    "channel.remote_pinned", "channel.remote_pinned",
                                                    "channel.remote_unpinned", "channel.remote_unmuted",
                                                    "channel.remote_chat_seen", "channel.remote_marked_as_unread"}));
  // No last read message was given in the input, so the key must be absent from the payload, not
  // present with an empty value.
  auto seen = Payloads("channel.remote_chat_seen");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].find("lastReadMessageId"), std::string::npos);
}

TEST_F(ChatOperationsTest, MuteCarriesItsEndOnlyWhenPositive) {
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  auto live = Pooled(ch, "CONNECTED");
  MuteRemoteHandler mute(repo, pool, events, uow);
  // One positive end, then zero and a negative one, to cover both sides of the "only when
  // positive" rule.
  for (int64_t end : {int64_t{86400000}, int64_t{0}, int64_t{-1}}) {
    MuteRemoteInput in;
    in.ChannelID = ch.ID.String();
    in.RemoteID = "r";
    in.OwnerID = "owner-a";
    in.MuteExpiration = end;
    ASSERT_TRUE(mute.Execute(ctx, in).has_value());
  }
  // The platform receives the end unchanged, even 0 and -1. Only the stored payload treats those
  // two differently.
  EXPECT_EQ(live->Calls(), (std::vector<std::string>{"mute r 86400000 true", "mute r 0 true", "mute r -1 true"}));
  auto payloads = Payloads("channel.remote_muted");
  ASSERT_EQ(payloads.size(), 3u);
  // The end counts milliseconds from the Unix epoch: 86400000 / 1000 = 86400 seconds, exactly one
  // day, which gives 1970-01-02T00:00:00Z.
  EXPECT_NE(payloads[0].find(R"("mutedUntil":"1970-01-02T00:00:00Z")"), std::string::npos) << payloads[0];
  EXPECT_EQ(payloads[1].find("mutedUntil"), std::string::npos);
  EXPECT_EQ(payloads[2].find("mutedUntil"), std::string::npos);
}

TEST_F(ChatOperationsTest, RefusalsCallNothingAndStoreNothing) {
  auto ch = Stored("sales", "owner-a", "CONNECTED");
  PinRemoteHandler pin(repo, pool, events, uow);
  PinRemoteInput in;
  in.ChannelID = ch.ID.String();
  in.RemoteID = "r";
  in.OwnerID = "owner-a";
  // Nothing is pooled yet, so the stored CONNECTED status alone does not let the pin through.
  EXPECT_EQ(codeOf(pin.Execute(ctx, in).error()), "INTEGRATION_NOT_CONNECTED channel is not connected");
  // A pooled connection that is still CONNECTING is refused with the same error as a missing one.
  auto live = Pooled(ch, "CONNECTING");
  EXPECT_EQ(codeOf(pin.Execute(ctx, in).error()), "INTEGRATION_NOT_CONNECTED channel is not connected");
  // From here on the connection is up, so the errors below come from the changed input or from the
  // platform.
  live->SetStatus("CONNECTED");
  // A foreign owner gets the same answer as an unknown channel, so the reply does not reveal that
  // the channel exists.
  in.OwnerID = "owner-b";
  EXPECT_EQ(codeOf(pin.Execute(ctx, in).error()), "INTEGRATION_NOT_FOUND channel not found");
  in.ChannelID = "nope";
  EXPECT_EQ(codeOf(pin.Execute(ctx, in).error()), "REMOTE_INVALID_PARAMS invalid channel id");
  // Well formed but never stored, unlike "nope" above, which fails at parsing.
  in.ChannelID = base::Uuid::NewV4().String();
  EXPECT_EQ(codeOf(pin.Execute(ctx, in).error()), "INTEGRATION_NOT_FOUND channel not found");
  in.ChannelID = ch.ID.String();
  in.OwnerID = "owner-a";
  // With valid input again, the platform's own error comes back unchanged, and no event is stored
  // for the failed call.
  live->portError = base::Error::New("app state conflict");
  EXPECT_EQ(codeOf(pin.Execute(ctx, in).error()), "plain: app state conflict");
  EXPECT_TRUE(EventNames().empty());
}

}  // namespace
}  // namespace tolm::gateway::channel::usecases
