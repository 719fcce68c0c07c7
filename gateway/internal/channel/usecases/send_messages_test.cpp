/*
 * Runs the message use cases against a real channel store and a pool of scripted instances,
 * checking both what the caller gets back and what reached the instance. A typical test stores a
 * channel row with one status, pools an instance with a live status of its own, executes a
 * handler, then reads the result or the recorded sends and calls. Failures are injected by setting
 * sendError or portError on the instance before the handler runs, and they stay in force until
 * cleared or replaced. Errors are compared as code plus message, so the wording is under test as
 * well.
 */
#include "gateway/internal/channel/usecases/send_messages.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/internal/channel/services/gateway/errors.h"
#include "gateway/internal/channel/usecases/message_actions.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"

namespace tolm::gateway::channel::usecases {
namespace {

// An AppError found by As gives its code, a space and its message. Another error gets the prefix
// "plain: ", which lets a test tell a mapped error from one that was passed through as it came,
// such as "plain: socket closed".
std::string codeOf(const base::Error& e) {
  const auto* app = e.As<core::AppError>();
  return app ? app->Code + " " + app->Message : "plain: " + e.Text();
}

// Handlers are built from the fixture's repo and pool, so a row written by Stored and an instance
// registered by Pooled are what they find.
class MessagingTest : public ::testing::Test, protected testing::UseCaseFixture {
 protected:
  // A channel stored CONNECTED with a pooled instance.
  std::shared_ptr<testing::ScriptedChannel> Ready(entities::Channel& out, const std::string& owner = "owner-a") {
    // The row comes first because Pooled registers the instance under the ID held in out. The
    // random suffix gives each call its own channel name.
    out = Stored("ch-" + base::Uuid::NewV4().String(), owner, "CONNECTED", "5511@s.whatsapp.net");
    return Pooled(out, "CONNECTED");
  }
};

// Goes through the refusals one by one: no row, a row that is not CONNECTED, and a CONNECTED row
// with no instance. The last two share a code, so only the message tells them apart.
TEST_F(MessagingTest, ChannelCheckReadsTheStoredStatusAndThePool) {
  SendTextHandler text(repo, pool);
  SendTextInput in{.ChannelID = base::Uuid::NewV4().String(), .RemoteID = "5511@s.whatsapp.net", .Text = "hi"};
  EXPECT_EQ(codeOf(text.Execute(ctx, in).error()), "INTEGRATION_NOT_FOUND channel not found");

  auto connecting = Stored("connecting", "owner-a", "CONNECTING");
  // The live status is CONNECTED here, so the refusal can only come from the stored CONNECTING.
  Pooled(connecting, "CONNECTED");
  in.ChannelID = connecting.ID.String();
  EXPECT_EQ(codeOf(text.Execute(ctx, in).error()), "INTEGRATION_NOT_CONNECTED channel is not connected");

  auto unpooled = Stored("unpooled", "owner-a", "CONNECTED");
  in.ChannelID = unpooled.ID.String();
  EXPECT_EQ(codeOf(text.Execute(ctx, in).error()), "INTEGRATION_NOT_CONNECTED channel not available");

  // The live status is not asked: a dropped connection still gets the send.
  auto dropped = Stored("dropped", "owner-a", "CONNECTED");
  auto live = Pooled(dropped, "DISCONNECTED");
  in.ChannelID = dropped.ID.String();
  auto out = text.Execute(ctx, in);
  ASSERT_TRUE(out.has_value());
  // These are the defaults of ScriptedChannel::sendResult, which shows that the ID and a non-zero
  // timestamp reach the caller unchanged.
  EXPECT_EQ(out->MessageID, "MSG-1");
  EXPECT_EQ(out->Timestamp, 1700000000);
}

TEST_F(MessagingTest, AnotherOwnersChannelAnswersNotFound) {
  entities::Channel ch;
  auto live = Ready(ch, "owner-a");
  SendTextHandler text(repo, pool);
  SendTextInput in{.ChannelID = ch.ID.String(), .RemoteID = "x", .Text = "hi", .CallerOwnerID = "owner-b"};
  // The answer is the same as for an unknown ID, so the caller does not learn that the channel
  // exists.
  EXPECT_EQ(codeOf(text.Execute(ctx, in).error()), "INTEGRATION_NOT_FOUND channel not found");
  // The refusal must come before the port is called, since the instance records a send even when
  // it fails.
  EXPECT_TRUE(live->Sent().empty());
  in.CallerOwnerID = "owner-a";
  EXPECT_TRUE(text.Execute(ctx, in).has_value());
  // An empty caller skips the owner comparison: the channel belongs to owner-a and the send still
  // succeeds.
  in.CallerOwnerID = "";
  EXPECT_TRUE(text.Execute(ctx, in).has_value());
}

TEST_F(MessagingTest, ListChecksComeBeforeTheChannelIsRead) {
  // No row has this ID, so a handler that read the channel first would answer
  // INTEGRATION_NOT_FOUND instead of the list errors expected below.
  const std::string nowhere = base::Uuid::NewV4().String();
  // One more than the limit of 12; a poll with exactly 12 options is accepted in
  // BuildsOneSendPerOperation.
  std::vector<PollOption> thirteen(13, PollOption{.OptionName = "o"});
  EXPECT_EQ(codeOf(SendPollHandler(repo, pool).Execute(ctx, {.ChannelID = nowhere, .Options = thirteen}).error()),
            "TOO_MANY_POLL_OPTIONS poll cannot have more than 12 options");
  EXPECT_EQ(codeOf(SendPollHandler(repo, pool)
                       .Execute(ctx, {.ChannelID = nowhere, .Options = std::vector<PollOption>(1)})
                       .error()),
            "TOO_FEW_POLL_OPTIONS poll must have at least 2 options");
  // Four is one over the limit of 3. There is no matching lower limit, as a message without
  // buttons is sent in the next test.
  EXPECT_EQ(codeOf(SendButtonHandler(repo, pool)
                       .Execute(ctx, {.ChannelID = nowhere, .Buttons = std::vector<ButtonItem>(4)})
                       .error()),
            "TOO_MANY_BUTTONS buttons cannot exceed 3 items");
  EXPECT_EQ(codeOf(SendContactHandler(repo, pool).Execute(ctx, {.ChannelID = nowhere}).error()),
            "EMPTY_CONTACT_LIST contacts list cannot be empty");
  EXPECT_EQ(codeOf(SendListHandler(repo, pool)
                       .Execute(ctx, {.ChannelID = nowhere, .Sections = std::vector<ListSection>{}})
                       .error()),
            "EMPTY_SECTIONS sections list cannot be empty");
  EXPECT_EQ(codeOf(CheckIsOnPlatformHandler(repo, pool).Execute(ctx, {.ChannelID = nowhere}).error()),
            "EMPTY_NUMBER_LIST identifiers list cannot be empty");
}

// Sent keeps the order of the calls, so the indexes 0 to 6 below follow the order of the handlers
// here. Inserting a handler in the middle shifts the checks after it.
TEST_F(MessagingTest, BuildsOneSendPerOperation) {
  entities::Channel ch;
  auto live = Ready(ch);
  const std::string id = ch.ID.String();
  ASSERT_TRUE(SendPollHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r", .PollName = "p",
                                                        .Options = std::vector<PollOption>(12), .SelectableCount = 0}));
  ASSERT_TRUE(SendStatusHandler(repo, pool).Execute(ctx, {.ChannelID = id, .StatusType = "IMAGE", .Content = "u",
                                                          .Caption = "c"}));
  ASSERT_TRUE(ForwardMessageHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "to", .SourceRemoteID = "from",
                                                              .MessageID = "M9"}));
  ASSERT_TRUE(SendLinkHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r", .URL = "https://x.test",
                                                        .Title = "t"}));
  ASSERT_TRUE(SendAudioHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r", .AudioURL = "https://a"}));
  // Only the list of sections must be non-empty; a section without rows passes and arrives with
  // its empty row list.
  ListSection empty{.Title = "s", .Rows = std::vector<ListRow>{}};
  ASSERT_TRUE(SendListHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r",
                                                        .Sections = std::vector<ListSection>{empty}}));
  ASSERT_TRUE(SendButtonHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r"}));

  auto sent = live->Sent();
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].MessageType, "POLL");
  EXPECT_EQ(std::get<gateway::SendPollContent>(sent[0].Content).Options.size(), 12u);
  // The input named no recipient; the handler supplies the broadcast address itself.
  EXPECT_EQ(sent[1].To, "status@broadcast");
  EXPECT_EQ(sent[1].MessageType, "STATUS");
  EXPECT_EQ(std::get<gateway::SendStatusContent>(sent[1].Content).Type, "IMAGE");
  EXPECT_EQ(sent[2].To, "to");
  // A forward travels with the message type TEXT, so the content alternative, not the type, marks
  // it as a forward.
  EXPECT_EQ(sent[2].MessageType, "TEXT");
  EXPECT_EQ(std::get<gateway::SendForwardContent>(sent[2].Content).RemoteID, "from");
  EXPECT_EQ(std::get<gateway::SendForwardContent>(sent[2].Content).MessageID, "M9");
  // A link is sent as text content whose text is the URL and whose preview flag is on. std::get
  // throws if the content holds another alternative, so it also checks the kind.
  const auto& link = std::get<gateway::SendTextContent>(sent[3].Content);
  EXPECT_EQ(link.Text, "https://x.test");
  EXPECT_TRUE(link.LinkPreview);
  EXPECT_EQ(sent[4].MessageType, "AUDIO");
  EXPECT_EQ(std::get<gateway::SendAudioContent>(sent[4].Content).MediaURL, "https://a");
  EXPECT_TRUE(std::get<gateway::SendListContent>(sent[5].Content).Sections.at(0).Rows.empty());
  EXPECT_TRUE(std::get<gateway::SendButtonContent>(sent[6].Content).Buttons.empty());
}

TEST_F(MessagingTest, LocationBoundsAreTestedAfterTheChannelCheck) {
  entities::Channel ch;
  auto live = Ready(ch);
  SendLocationHandler loc(repo, pool);
  // Both bounds are inclusive: 90 and -180 are accepted, while 90.5 is refused below.
  EXPECT_TRUE(loc.Execute(ctx, {.ChannelID = ch.ID.String(), .RemoteID = "r", .Latitude = 90, .Longitude = -180}));
  // Zero for both is a real position and must not be taken for missing coordinates.
  EXPECT_TRUE(loc.Execute(ctx, {.ChannelID = ch.ID.String(), .RemoteID = "r", .Latitude = 0, .Longitude = 0}));
  EXPECT_EQ(codeOf(loc.Execute(ctx, {.ChannelID = ch.ID.String(), .RemoteID = "r", .Latitude = 90.5}).error()),
            "INVALID_COORDINATES invalid coordinates: latitude must be between -90 and 90, longitude between -180 "
            "and 180");
  auto idle = Stored("idle", "owner-a", "DISCONNECTED");
  // The same bad latitude now yields the channel error, which proves that the channel is checked
  // before the coordinates.
  EXPECT_EQ(codeOf(loc.Execute(ctx, {.ChannelID = idle.ID.String(), .RemoteID = "r", .Latitude = 90.5}).error()),
            "INTEGRATION_NOT_CONNECTED channel is not connected");
}

// Runs a table of port failures through the handlers. The same port error can end differently by
// operation, so a shared mapping must not be widened without looking at these rows.
TEST_F(MessagingTest, PortErrorsAreMappedPerOperation) {
  entities::Channel ch;
  auto live = Ready(ch);
  const std::string id = ch.ID.String();
  // Wrapping puts the sentinel one level down, so a handler must search the error chain to
  // recognise it.
  const auto wrapped = [](const base::Error& sentinel) { return base::Error::Wrap("send", sentinel); };
  // One row: the error the port returns, the call to make, and the codeOf text expected from it.
  struct Case {
    base::Error port;
    std::function<base::Result<SendMessageOutput>()> run;
    std::string want;
  };
  // These lambdas only describe the calls. They run inside the loop, after sendError has been set
  // for the row.
  auto text = [&] { return SendTextHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r", .Text = "t"}); };
  auto status = [&] { return SendStatusHandler(repo, pool).Execute(ctx, {.ChannelID = id, .StatusType = "TEXT"}); };
  auto forward = [&] { return ForwardMessageHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r"}); };
  auto image = [&] { return SendImageHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r"}); };
  auto media = [&] { return SendMediaHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r"}); };
  auto sticker = [&] { return SendStickerHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r"}); };
  const base::Error other = base::Error::New("socket closed");
  // A refused media path has its own code for image and media, but a sticker reports the general
  // send failure. An unknown error becomes MESSAGE_SEND_FAILED for image and forward, while media
  // returns it plain. The explicit conversion gives the rows one result type.
  std::vector<Case> cases = {
      {wrapped(gateway::ErrInvalidRemoteID), [&] { return base::Result<SendMessageOutput>(text()); },
       "INVALID_REMOTE_ID invalid remote identifier"},
      {wrapped(gateway::ErrInvalidRemoteID), [&] { return base::Result<SendMessageOutput>(status()); },
       "INVALID_REMOTE_ID invalid remote identifier"},
      {wrapped(gateway::ErrInvalidRemoteID), [&] { return base::Result<SendMessageOutput>(forward()); },
       "INVALID_REMOTE_ID invalid remote identifier"},
      {wrapped(gateway::ErrMediaPathNotAllowed), [&] { return base::Result<SendMessageOutput>(image()); },
       "MEDIA_PATH_NOT_ALLOWED media path not allowed"},
      {wrapped(gateway::ErrMediaPathNotAllowed), [&] { return base::Result<SendMessageOutput>(media()); },
       "MEDIA_PATH_NOT_ALLOWED media path not allowed"},
      {wrapped(gateway::ErrMediaPathNotAllowed), [&] { return base::Result<SendMessageOutput>(sticker()); },
       "MESSAGE_SEND_FAILED failed to send sticker message"},
      {other, [&] { return base::Result<SendMessageOutput>(image()); },
       "MESSAGE_SEND_FAILED failed to send image message"},
      {other, [&] { return base::Result<SendMessageOutput>(media()); }, "plain: socket closed"},
      {other, [&] { return base::Result<SendMessageOutput>(forward()); },
       "MESSAGE_SEND_FAILED failed to forward message"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Overwrites the error of the previous row, so the rows do not depend on each other.
    live->sendError = cases[i].port;
    auto r = cases[i].run();
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(codeOf(r.error()), cases[i].want) << i;
    // Only a mapped error is checked for its cause; a plain one, as media gives for "socket
    // closed", skips the check.
    const auto* app = r.error().As<core::AppError>();
    if (app != nullptr) {
      EXPECT_TRUE(r.error().Is(cases[i].port)) << "the port error stays the cause, case " << i;
    }
  }
}

TEST_F(MessagingTest, AZeroTimestampBecomesTheCurrentTime) {
  entities::Channel ch;
  auto live = Ready(ch);
  // Replaces the scripted 1700000000, which would otherwise be returned as it is.
  live->sendResult.Timestamp = 0;
  // The clock is read before and after the send and the result must lie between the two, so the
  // test holds even if the second changes meanwhile.
  const int64_t before = base::Time::Now().Unix();
  auto out = SendTextHandler(repo, pool).Execute(ctx, {.ChannelID = ch.ID.String(), .RemoteID = "r", .Text = "t"});
  ASSERT_TRUE(out.has_value());
  EXPECT_GE(out->Timestamp, before);
  EXPECT_LE(out->Timestamp, base::Time::Now().Unix());
  EXPECT_TRUE(EventNames().empty());  // a send stores nothing itself
}

TEST_F(MessagingTest, ReactionAndActions) {
  entities::Channel ch;
  auto live = Ready(ch);
  const std::string id = ch.ID.String();
  // A reaction goes through SendMessage, so it is recorded in Sent and fails through sendError.
  // Edit and chat presence go through note and fail through portError.
  auto reaction = SendReactionHandler(repo, pool).Execute(
      ctx, {.ChannelID = id, .RemoteID = "r", .MessageID = "M1", .FromMe = true, .Reaction = "👍"});
  ASSERT_TRUE(reaction.has_value());
  EXPECT_EQ(*base::json::Marshal(*reaction), R"({"success":true})");
  const auto key = std::get<gateway::SendReactionContent>(live->Sent().at(0).Content).Key;
  EXPECT_TRUE(key.FromMe);
  EXPECT_EQ(key.ID, "M1");
  EXPECT_EQ(live->Sent().at(0).MessageType, "REACTION");

  // A reaction has no special answer for a refused media path, so it falls back to the general
  // send failure.
  live->sendError = base::Error::Wrap("x", gateway::ErrMediaPathNotAllowed);
  EXPECT_EQ(codeOf(SendReactionHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r"}).error()),
            "MESSAGE_SEND_FAILED failed to send reaction message");

  // Edit, chat presence and the number check pass a port error unchanged.
  live->portError = base::Error::Wrap("invalid JID", gateway::ErrInvalidRemoteID);
  EXPECT_EQ(codeOf(EditMessageHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "bad"}).error()),
            "plain: invalid JID: invalid remote_id");
  // Without the reset the edit, presence and number checks below would fail as well.
  live->portError.reset();
  ASSERT_TRUE(EditMessageHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r", .MessageID = "M1",
                                                           .Text = "new"}));
  ASSERT_TRUE(SendChatPresenceHandler(repo, pool).Execute(ctx, {.ChannelID = id, .RemoteID = "r",
                                                                .Presence = "composing"}));
  // The failed edit is listed too, because note records before it looks at portError. Its empty
  // message ID and text leave three spaces between "bad" and "true".
  EXPECT_EQ(live->Calls(), (std::vector<std::string>{"edit bad   true", "edit r M1 new true",
                                                      "chat_presence r composing true"}));
  EXPECT_TRUE(EventNames().empty());

  auto check = CheckIsOnPlatformHandler(repo, pool).Execute(
      ctx, {.ChannelID = id, .Identifiers = std::vector<std::string>{"5511"}});
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(*base::json::Marshal(*check),
            R"({"results":[{"identifier":"5511","isOnPlatform":true,"platformId":"5511@s.whatsapp.net"}]})");
}

TEST_F(MessagingTest, DeleteStoresOneEventForTheChannelOnlyAfterThePlatformAccepted) {
  entities::Channel ch;
  auto live = Ready(ch);
  // Unlike the send handlers, this one also takes the event store and the unit of work, because a
  // delete writes an event.
  DeleteMessageHandler del(repo, pool, events, uow);
  live->portError = base::Error::New("revoke failed");
  // The port refuses, and the empty event table afterwards shows that nothing was written ahead of
  // its answer.
  EXPECT_FALSE(del.Execute(ctx, {.ChannelID = ch.ID.String(), .RemoteID = "r", .MessageID = "M1"}).has_value());
  EXPECT_TRUE(EventNames().empty());
  live->portError.reset();
  ASSERT_TRUE(del.Execute(ctx, {.ChannelID = ch.ID.String(), .RemoteID = "r", .MessageID = "M1"}).has_value());
  auto row = t.db().QueryRow(ctx, "SELECT name, entity_id, owner_id, payload FROM shared_events");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row->GetText(0), "channel.message_deleted");
  EXPECT_EQ(*row->GetText(1), ch.ID.String());
  EXPECT_EQ(*row->GetText(2), "owner-a");
  // The payload is compared as text, so the order of its keys counts as well as their values.
  EXPECT_EQ(*row->GetText(3), R"({"channelId":")" + ch.ID.String() +
                                  R"(","messageId":"M1","remoteId":"r","platform":"WHATSAPP","ownerId":"owner-a"})");

  auto unpooled = Stored("unpooled", "owner-a", "CONNECTED");
  EXPECT_EQ(codeOf(del.Execute(ctx, {.ChannelID = unpooled.ID.String(), .RemoteID = "r", .MessageID = "M2"}).error()),
            "INTEGRATION_NOT_CONNECTED channel not available");
  // Still one event: neither the failed attempt nor the unpooled channel added another.
  EXPECT_EQ(EventNames().size(), 1u);
}

}  // namespace
}  // namespace tolm::gateway::channel::usecases
