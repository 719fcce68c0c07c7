/*
 * Drives the message, remote and membership projectors with stored events and checks the rows and
 * log lines they leave. A test queues payloads with delivery.Store, runs DeliverPending, then
 * reads back through the repositories the projectors write with; DeliverAllAgain repeats the
 * deliveries to show that a second run changes nothing more. The fixture's parts sit on one
 * TestStore, so rows and unread counts add up across the cases of a loop. Such tests use separate
 * chats or message ids, and compare with a counter read beforehand where a chat is reused.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/log/capture_sink.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/services/unitofwork/sqlite_unit_of_work.h"
#include "gateway/internal/channel/events/names.h"
#include "gateway/internal/channel/events/payloads.h"
#include "gateway/internal/channel/projections/projectors/membership_projector.h"
#include "gateway/internal/channel/projections/projectors/message_projector.h"
#include "gateway/internal/channel/projections/projectors/remote_projector.h"
#include "gateway/internal/channel/projections/projectors/testing/delivery.h"
#include "gateway/internal/channel/records/history_row_id.h"

namespace tolm::gateway::channel::projectors {
namespace {

using repositories::testing::TestStore;

const base::Uuid kChannel = *base::Uuid::Parse("0b9a3c1e-5f27-4d8a-9b6c-1e2f3a4b5c6d");
const std::string kChat = "5511@s.whatsapp.net";

// A LID map as a table: a LID it holds becomes its number, every other address stays.
class MapPhones final : public PhoneAddresses {
 public:
  // Checks on each lookup that the projector passes the event's channel in its string form, then
  // answers from the table. A miss is a success with the address unchanged, not an error.
  base::Result<std::string> PhoneOf(const base::Context&, const std::string& channelID,
                                    const std::string& address) override {
    EXPECT_EQ(channelID, kChannel.String());
    auto it = numbers.find(address);
    return it != numbers.end() ? it->second : address;
  }
  // Empty unless a test fills it, which makes the lookup an identity. It may be filled after the
  // projector is built, since the projector holds this same object through a shared pointer.
  std::map<std::string, std::string> numbers;
};

// Every test runs twice: with the stand-in delivery, and with the real mediator and outbox dispatcher.
class ProjectorsTest : public ::testing::TestWithParam<testing::Delivery::Mode> {
 protected:
  // Registration waits for the constructor body, when delivery and the projectors have been built.
  // The empty callback takes the place where the sent-message handler would be registered.
  ProjectorsTest() { RegisterReadModel(delivery, message, remote, membership, [](testing::Delivery&) {}); }

  // Builds a live text message whose internal id is new on each call, so two calls with one
  // platformID give two events that claim the same message. Timestamp is cut to whole seconds:
  // 9501 ms gives 9, while OccurredAt keeps 9501.
  contracts::ChannelMessageReceivedPayload received(const std::string& platformID, int64_t occurredMs,
                                                    const std::string& platform = "WHATSAPP") {
    return {.ChannelID = kChannel, .MessageID = platformID, .InternalMessageID = base::Uuid::NewV4(),
            .RemoteID = kChat, .SenderID = kChat, .Author = "HUMAN", .Timestamp = occurredMs / 1000,
            .OccurredAt = base::TimeFromMillis(occurredMs), .ObservedAt = base::Time::Now().UTC(),
            .MessageType = "TEXT", .Content = {R"({"text":"oi"})"}, .Platform = platform, .OwnerID = "owner-1"};
  }
  // Puts the chat row in place before events arrive, with no preview. A failed ASSERT here ends
  // only this helper; the test goes on with the failure recorded.
  void storeChat(const std::string& id = kChat) {
    ASSERT_TRUE(remoteRepo->InsertIfNew(ctx, records::Remote{.ChannelID = kChannel.String(), .RemoteID = id,
                                                                  .Type = "USER", .Platform = "WHATSAPP",
                                                                  .CreatedAt = base::Time::Unix(1)}));
  }
  // A missing chat marks the test failed and yields an empty record, so reading a plain field
  // afterwards is still defined.
  records::Remote chat(const std::string& id = kChat) {
    auto r = remoteRepo->Find(ctx, kChannel.String(), id);
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : records::Remote{};
  }
  // Only a failed query counts as a test failure. A message without a row comes back as nullopt,
  // which the caller must check before using it.
  std::optional<records::Message> byPlatformID(const std::string& id) {
    auto m = msgRepo->FindByPlatformID(ctx, kChannel.String(), id);
    EXPECT_TRUE(m.has_value());
    return m ? *m : std::nullopt;
  }
  // The row a history batch stores for a received message, with the chat's preview moved to it.
  records::Message storeHistory(const std::string& chatID, const std::string& sender, const std::string& platformID,
                                base::Time occurredAt, const std::string& id = "") {
    // Without an explicit id the row gets the one HistoryRowID derives from channel, chat, sender
    // and platform id. Passing an id makes a row that does not follow this derivation.
    const records::Message history{
        .ID = id.empty() ? records::HistoryRowID(kChannel.String(), chatID, sender, platformID) : id,
        .ChannelID = kChannel.String(),
        .RemoteID = chatID, .PlatformMessageID = platformID, .Direction = "RECEIVED", .Platform = "WHATSAPP",
        .SenderRemoteID = sender, .MessageType = "TEXT", .Content = {R"({"text":"da história"})"},
        .OccurredAt = occurredAt, .ObservedAt = base::Time::Unix(4), .DeliveredAt = occurredAt};
    auto stored = msgRepo->UpsertAllIfNew(ctx, {history});
    EXPECT_FALSE(stored.Err.has_value());
    // This second step moves the chat's preview to the row. The unread counter stays as it was, so
    // a later live copy is what raises it.
    EXPECT_TRUE(remoteRepo->ApplyHistoricalMessages(ctx, {history}));
    return history;
  }
  int64_t rows(const std::string& table) {
    // The argument is appended to the SQL as it stands, so a caller may add a WHERE clause after
    // the table name.
    return *t.db().QueryRow(ctx, "SELECT COUNT(*) FROM " + table)->GetInt64(0);
  }
  // Keeps the order in which the lines were logged, so a test can compare the whole list for one
  // level and notice an extra line as well as a missing one.
  std::vector<std::string> messages(base::log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : logs->Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

  // Members are built in the order written, and later ones take earlier ones: the store first,
  // then the log, unit of work and repositories, then the projectors, and delivery last. Moving
  // one above something it uses would hand it an object not yet built.
  TestStore t;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  base::log::Logger log{logs};
  std::shared_ptr<core::unitofwork::UnitOfWork> uow = core::unitofwork::NewSqliteUnitOfWork(t.store->DB(), nullptr);
  std::shared_ptr<repositories::SqliteMessageProjectionRepository> msgRepo =
      std::make_shared<repositories::SqliteMessageProjectionRepository>(t.pool, log);
  std::shared_ptr<repositories::SqliteRemoteProjectionRepository> remoteRepo =
      std::make_shared<repositories::SqliteRemoteProjectionRepository>(t.pool, log);
  std::shared_ptr<repositories::testing::RecordingEvents> channelEvents =
      std::make_shared<repositories::testing::RecordingEvents>();
  std::shared_ptr<repositories::SqliteChannelRepository> channelRepo =
      std::make_shared<repositories::SqliteChannelRepository>(t.pool, channelEvents);
  std::shared_ptr<MapPhones> phones = std::make_shared<MapPhones>();
  std::shared_ptr<MessageProjector> message = NewMessageProjector(msgRepo, remoteRepo, uow, phones, log);
  std::shared_ptr<RemoteProjector> remote = NewRemoteProjector(remoteRepo, channelRepo, msgRepo, uow, log);
  std::shared_ptr<MembershipProjector> membership = NewMembershipProjector(remoteRepo, log);
  testing::Delivery delivery{t, GetParam()};
};

TEST_P(ProjectorsTest, NamesAreServedInTheirFixedOrder) {
  EXPECT_EQ(membership->EventNames(), (std::vector<std::string>{"channel.membership_added", "channel.membership_removed"}));
  EXPECT_EQ(message->EventNames(),
            (std::vector<std::string>{"channel.message_received", "channel.message_sent", "channel.message_edited",
                                      "channel.message_deleted", "channel.message_delivered", "channel.message_seen"}));
  // The remote projector's list ends with message events it shares with the message projector:
  // position 11 is message_received and the last, 13, is message_deleted.
  const auto names = remote->EventNames();
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(names.front(), "channel.remote_created");
  EXPECT_EQ(names[10], "channel.remote_chat_seen");
  EXPECT_EQ(names.back(), "channel.message_deleted");
  auto handlers = NamedHandlers(remote);
  ASSERT_EQ(handlers.size(), 14u);
  EXPECT_EQ(handlers[11].EventName(), "channel.message_received");

  // None of the three serves this name, and that must be a success: an error would make the outbox
  // deliver the event again.
  core::DomainEvent<base::json::RawJson> other;
  other.Name = "channel.presence_updated";
  EXPECT_TRUE(message->Handle(ctx, other));
  EXPECT_TRUE(remote->Handle(ctx, other));
  EXPECT_TRUE(membership->Handle(ctx, other));
}

TEST_P(ProjectorsTest, ReadModelRegistrationKeepsTheOrderPerName) {
  struct Recorder {
    // RegisterAll asks only for a Register that takes a namedHandler, so a plain recorder can take
    // the mediator's place.
    void Register(namedHandler h) { order.push_back(h.EventName()); }
    std::vector<std::string> order;
  } m;
  RegisterReadModel(m, message, remote, membership, [](Recorder& r) { r.order.push_back("sent-handler"); });
  // The message projector fills positions 0 to 5, the remote projector 6 to 19, the callback's
  // entry is 20 and the membership names are 21 and 22. message_deleted is the fourth name of the
  // first group (3) and the last of the second (6 + 13 = 19).
  ASSERT_EQ(m.order.size(), 6u + 14u + 1u + 2u);
  EXPECT_EQ(m.order[3], "channel.message_deleted");   // the message projector's
  EXPECT_EQ(m.order[19], "channel.message_deleted");  // the remote projector's, after it
  EXPECT_EQ(m.order[20], "sent-handler");
  EXPECT_EQ(m.order[21], "channel.membership_added");
}

TEST_P(ProjectorsTest, ReceivedMessageIsStoredAndCountedOnce) {
  storeChat();
  auto p = received("3EB0", 5000);
  delivery.Store(events::MessageReceived, kChannel, "owner-1", p);
  ASSERT_TRUE(delivery.DeliverPending());
  auto m = byPlatformID("3EB0");
  ASSERT_TRUE(m.has_value());
  // The row's key is the event's internal id, not the platform id, and the chat's preview points
  // to that same id.
  EXPECT_EQ(m->ID, p.InternalMessageID.String());
  EXPECT_EQ(m->Direction, "RECEIVED");
  EXPECT_EQ(m->Content.text, R"({"text":"oi"})");
  EXPECT_EQ(chat().UnreadMessageCount, 1);
  EXPECT_EQ(*chat().LastMessageID, m->ID);

  // Delivered again (the processed mark was lost to a crash): one row, and the chat still counts it once.
  ASSERT_TRUE(delivery.DeliverAllAgain());
  EXPECT_EQ(rows("gateway_messages"), 1);
  // Exactly one duplicate line: the first delivery inserted the row and the one repeat found it.
  EXPECT_EQ(logs->WithMessage("message_received already projected (duplicate)").size(), 1u);
  EXPECT_EQ(chat().UnreadMessageCount, 1);
  // The outbox still holds one row for the event, marked processed and with its claim given up.
  EXPECT_EQ(rows("shared_outbox WHERE processed_at IS NOT NULL AND claimed_by IS NULL"), 1);
}

// A live message counts once on its chat whether its row is new or a history batch stored it first; with a row
// from history, the row and the chat's preview take the live message's id. Delivered again, nothing counts.
TEST_P(ProjectorsTest, ALiveMessageCountsOnceAlsoWhenHistoryStoredItsRowFirst) {
  struct Case {
    const char* name;
    std::string chat;
    bool historyFirst;
  } cases[] = {{"row new", "5511001@s.whatsapp.net", false},
               {"row from a history batch", "5511002@s.whatsapp.net", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    storeChat(tc.chat);
    // The chat address is part of the message id, so the two cases cannot meet on one platform id,
    // and each chat's counter starts from zero.
    auto p = received(tc.chat + "-M", 5000);
    p.RemoteID = p.SenderID = tc.chat;
    if (tc.historyFirst) {
      const records::Message history = storeHistory(tc.chat, tc.chat, p.MessageID, p.OccurredAt);
      // Pins the state the live message must change: a preview on the history row's id, which
      // differs from the event's internal id, and an unread count of 0.
      ASSERT_EQ(*chat(tc.chat).LastMessageID, history.ID);
      ASSERT_EQ(chat(tc.chat).UnreadMessageCount, 0);
    }
    delivery.Store(events::MessageReceived, kChannel, "owner-1", p);
    ASSERT_TRUE(delivery.DeliverPending());
    EXPECT_EQ(chat(tc.chat).UnreadMessageCount, 1);
    auto m = byPlatformID(p.MessageID);
    ASSERT_TRUE(m.has_value());
    // In the history case this shows the takeover: the platform id that led to the history row now
    // leads to one under the live id.
    EXPECT_EQ(m->ID, p.InternalMessageID.String());
    EXPECT_EQ(*chat(tc.chat).LastMessageID, m->ID);

    ASSERT_TRUE(delivery.DeliverAllAgain());
    EXPECT_EQ(chat(tc.chat).UnreadMessageCount, 1);
    EXPECT_EQ(byPlatformID(p.MessageID)->ID, p.InternalMessageID.String());
  }
  // One row for each case: the history row was replaced rather than joined by a second one.
  EXPECT_EQ(rows("gateway_messages"), 2);
}

// A live message takes over only the row history stored for it: same chat, same sender, same id. A message of
// another chat or another member of a group that reuses the id, or a second live event of one message under another
// internal id, leaves the stored row, its chat's preview and every counter as they were.
TEST_P(ProjectorsTest, OnlyTheRowHistoryStoredForTheSameChatAndSenderIsTakenOver) {
  const std::string group = "120363@g.us";
  const std::string ana = "5511201@s.whatsapp.net";
  const std::string bia = "5511202@s.whatsapp.net";
  struct Case {
    const char* name;
    std::string storedChat, storedSender;  // the history row's; empty: a live event stored the row
    std::string liveChat, liveSender;
  } cases[] = {
      {"a message of another chat", ana, ana, bia, bia},
      {"another member of the group", group, ana, group, bia},
      {"a second live event of one message", "", "", ana, ana},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A number for each case keeps the ids apart, so a row from an earlier case cannot be the one
    // found below.
    const std::string platformID = "3EB0-REUSED-" + std::to_string(++n);
    // Chats repeat across cases, and in the group case both addresses are equal, so a chat is
    // stored only if it is not there yet. The empty string of the third case is skipped.
    for (const auto& id : {tc.storedChat, tc.liveChat}) {
      if (!id.empty() && !remoteRepo->Find(ctx, kChannel.String(), id)->has_value()) storeChat(id);
    }
    // In the third case a first live event creates the row, so the stored chat is the live chat.
    const std::string storedChat = tc.storedChat.empty() ? tc.liveChat : tc.storedChat;
    std::string storedID;
    if (!tc.storedChat.empty()) {
      storedID = storeHistory(tc.storedChat, tc.storedSender, platformID, base::TimeFromMillis(9000 + n)).ID;
    } else {
      auto first = received(platformID, 9000 + n);
      first.RemoteID = first.SenderID = tc.liveChat;
      delivery.Store(events::MessageReceived, kChannel, "owner-1", first);
      ASSERT_TRUE(delivery.DeliverPending());
      storedID = first.InternalMessageID.String();
    }
    // Read after the first row is in place and before the contested event, so in the third case
    // the count of the first event is already part of the baseline.
    const auto before = chat(storedChat);
    const int64_t liveBefore = chat(tc.liveChat).UnreadMessageCount;

    // About half a second later than the stored copy, for example 9501 against 9001 ms, so an
    // event wrongly let through would be the newer one and could move the preview. Its internal id
    // is new as well, which makes the third case two live events of one message.
    auto live = received(platformID, 9500 + n);
    live.RemoteID = tc.liveChat;
    live.SenderID = tc.liveSender;
    delivery.Store(events::MessageReceived, kChannel, "owner-1", live);
    ASSERT_TRUE(delivery.DeliverPending());

    auto row = byPlatformID(platformID);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->ID, storedID);
    EXPECT_EQ(row->RemoteID, storedChat);
    const auto after = chat(storedChat);
    EXPECT_EQ(after.LastMessageID, before.LastMessageID);
    EXPECT_EQ(after.UnreadMessageCount, before.UnreadMessageCount);
    EXPECT_EQ(chat(tc.liveChat).UnreadMessageCount, liveBefore);
    // Only the first case has two different chats. The live chat there has had no other message,
    // so a preview on it could come only from the refused one.
    if (tc.liveChat != storedChat) {
      EXPECT_FALSE(chat(tc.liveChat).LastMessageID.has_value());
    }
  }
  // Three cases, three rows: the refused events added none of their own.
  EXPECT_EQ(rows("gateway_messages"), 3);
}

// A history row names its chat and sender as the batch found them: a LID whose number the map learned since, a chat
// the contact snapshot rewrote to the number while its sender stayed a LID, or a row an earlier version stored under
// a random id. The live copy takes each over and counts once on the live chat; a member of another number does not.
TEST_P(ProjectorsTest, ALiveMessageTakesOverItsHistoryRowInEitherAddressForm) {
  const std::string group = "120363@g.us";
  const std::string anaLID = "9001@lid", ana = "5511301@s.whatsapp.net";
  const std::string biaLID = "9002@lid", bia = "5511302@s.whatsapp.net";
  // These entries let the projector see a LID and a phone address as one party. The last case
  // relies on them too: biaLID becomes bia's number, which differs from ana's, so the row is
  // refused because of the person and not because of the address form.
  phones->numbers = {{anaLID, ana}, {biaLID, bia}};
  struct Case {
    const char* name;
    std::string storedChat, storedSender;
    bool randomID;  // as an earlier version stored history rows
    std::string liveChat, liveSender;
    bool taken;
  } cases[] = {
      {"one-to-one stored under the LID", anaLID, anaLID, false, ana, ana, true},
      {"group member stored under the LID", group, anaLID, false, group, ana, true},
      {"chat rewritten to the number, sender still the LID", ana, anaLID, false, ana, ana, true},
      {"random id of an earlier version", ana, ana, true, ana, ana, true},
      {"another member's number", group, biaLID, false, group, ana, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string platformID = "3EB0-FORMS-" + std::to_string(++n);
    // In the first case the LID and the number are two separate chat rows, and the count must land
    // on the number's.
    for (const auto& id : {tc.storedChat, tc.liveChat}) {
      if (!remoteRepo->Find(ctx, kChannel.String(), id)->has_value()) storeChat(id);
    }
    // A random id shows that the takeover does not depend on the history row having the derived
    // id.
    records::Message history = storeHistory(tc.storedChat, tc.storedSender, platformID, base::TimeFromMillis(9000 + n),
                                            tc.randomID ? base::Uuid::NewV4().String() : "");
    // ana's chat and the group each serve several cases, so their counters keep rising: ana's
    // reads 0, 1 and 2 here in the first, third and fourth case. The result is therefore checked
    // as a difference.
    const int64_t before = chat(tc.liveChat).UnreadMessageCount;
    auto live = received(platformID, 9000 + n);
    live.RemoteID = tc.liveChat;
    live.SenderID = tc.liveSender;
    delivery.Store(events::MessageReceived, kChannel, "owner-1", live);
    ASSERT_TRUE(delivery.DeliverPending());
    ASSERT_TRUE(delivery.DeliverAllAgain());  // a replay counts nothing more

    auto row = byPlatformID(platformID);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->ID, tc.taken ? live.InternalMessageID.String() : history.ID);
    EXPECT_EQ(row->RemoteID, tc.taken ? tc.liveChat : tc.storedChat);
    EXPECT_EQ(row->SenderRemoteID, tc.taken ? tc.liveSender : tc.storedSender);
    EXPECT_EQ(chat(tc.liveChat).UnreadMessageCount, before + (tc.taken ? 1 : 0));
  }
}

TEST_P(ProjectorsTest, InternalMessagesMoveOnlyTheChat) {
  storeChat();
  // The platform value is what sets this message apart. The chat must still count it and take it
  // as its preview, even though gateway_messages gets no row for it.
  delivery.Store(events::MessageReceived, kChannel, "owner-1", received("INT1", 5000, "INTERNAL"));
  ASSERT_TRUE(delivery.DeliverPending());
  EXPECT_EQ(rows("gateway_messages"), 0);
  EXPECT_EQ(chat().UnreadMessageCount, 1);
  EXPECT_TRUE(chat().LastMessageID.has_value());
}

TEST_P(ProjectorsTest, SentMessageMovesThePreviewWithoutCounting) {
  storeChat();
  events::ChannelMessageSentPayload sent{.ChannelID = kChannel, .MessageID = "OUT1",
                                         .InternalMessageID = base::Uuid::NewV4(), .RemoteID = kChat,
                                         .SenderID = "me@s.whatsapp.net", .Timestamp = 9,
                                         .OccurredAt = base::TimeFromMillis(9000), .ObservedAt = base::Time::Now(),
                                         .MessageType = "TEXT", .Platform = "WHATSAPP", .OwnerID = "owner-1"};
  delivery.Store(events::MessageSent, kChannel, "owner-1", sent);
  ASSERT_TRUE(delivery.DeliverPending());
  ASSERT_TRUE(delivery.DeliverAllAgain());
  // Read after the second delivery, so neither run may have raised the unread counter or moved the
  // preview elsewhere.
  EXPECT_EQ(byPlatformID("OUT1")->Direction, "SENT");
  EXPECT_EQ(chat().UnreadMessageCount, 0);
  EXPECT_EQ(*chat().LastMessageID, sent.InternalMessageID.String());
  EXPECT_EQ(logs->WithMessage("message_sent already projected (duplicate)").size(), 1u);
}

TEST_P(ProjectorsTest, ReceiptsSkipUnknownIdsAndOnlyMoveForward) {
  storeChat();
  // The events are queued first and delivered in one go, so the receipts depend on the two
  // received messages being handled before them.
  delivery.Store(events::MessageReceived, kChannel, "o", received("A", 1000));
  delivery.Store(events::MessageReceived, kChannel, "o", received("C", 2000));
  // B has no row. It must not stop the batch: A and C, on either side of it, still get their time.
  delivery.Store(events::MessageDelivered, kChannel, "o",
                 contracts::ChannelMessageDeliveredPayload{.ChannelID = kChannel, .RemoteID = kChat,
                                                           .MessageIDs = std::vector<std::string>{"A", "B", "C"},
                                                           .Timestamp = 50});
  // A receipt that comes later but carries an earlier time, 40 against 50 seconds; A must keep 50.
  delivery.Store(events::MessageDelivered, kChannel, "o",
                 contracts::ChannelMessageDeliveredPayload{.ChannelID = kChannel, .RemoteID = kChat,
                                                           .MessageIDs = std::vector<std::string>{"A"},
                                                           .Timestamp = 40});
  // No ids, only a time. Were it applied to the chat's messages, A and C would show 90000 instead
  // of 50000.
  delivery.Store(events::MessageDelivered, kChannel, "o",
                 contracts::ChannelMessageDeliveredPayload{.ChannelID = kChannel, .RemoteID = kChat,
                                                           .MessageIDs = std::vector<std::string>{}, .Timestamp = 90});
  delivery.Store(events::MessageSeen, kChannel, "o",
                 contracts::ChannelMessageSeenPayload{.ChannelID = kChannel, .RemoteID = kChat,
                                                      .MessageIDs = std::vector<std::string>{"C"}, .Timestamp = 60});
  ASSERT_TRUE(delivery.DeliverPending());
  // Receipt times arrive in seconds and are compared in milliseconds: 50 becomes 50000.
  EXPECT_EQ(base::Millis(*byPlatformID("A")->DeliveredAt), 50000);
  EXPECT_EQ(base::Millis(*byPlatformID("C")->DeliveredAt), 50000);
  EXPECT_EQ(base::Millis(*byPlatformID("C")->SeenAt), 60000);
  auto missing = logs->WithMessage("message not found for delivered projection (may not be projected yet)");
  ASSERT_EQ(missing.size(), 1u);
  // The attribute at position 1 carries the message id, so the order of the log attributes is part
  // of what this test fixes.
  EXPECT_EQ(std::get<std::string>(missing[0].attrs[1].value), "B");
  EXPECT_EQ(logs->WithMessage("message_delivered carries no message IDs (watermark-only) — skipping projection").size(),
            1u);
}

TEST_P(ProjectorsTest, DeletingThePreviewMessageRecomputesIt) {
  storeChat();
  auto older = received("OLD", 1000);
  auto newest = received("NEW", 2000);
  delivery.Store(events::MessageReceived, kChannel, "o", older);
  delivery.Store(events::MessageReceived, kChannel, "o", newest);
  ASSERT_TRUE(delivery.DeliverPending());
  EXPECT_EQ(*chat().LastMessageID, newest.InternalMessageID.String());

  auto deleted = [&](const std::string& id) {
    return events::ChannelMessageDeletedPayload{.ChannelID = kChannel, .MessageID = id, .RemoteID = kChat,
                                                .Platform = "WHATSAPP", .OwnerID = "o"};
  };
  delivery.Store(events::MessageDeleted, kChannel, "o", deleted("OLD"));  // not the preview
  ASSERT_TRUE(delivery.DeliverPending());
  EXPECT_EQ(*chat().LastMessageID, newest.InternalMessageID.String());
  EXPECT_TRUE(byPlatformID("OLD")->DeletedAt.has_value());

  // Both projectors handle this event. The message projector marks the row first, so when the
  // remote projector looks for a new preview it finds neither NEW nor OLD; in the other order NEW
  // would still look undeleted.
  delivery.Store(events::MessageDeleted, kChannel, "o", deleted("NEW"));
  ASSERT_TRUE(delivery.DeliverPending());
  EXPECT_FALSE(chat().LastMessageID.has_value());  // every message of the chat is deleted now
  // Deletes are soft: both rows stay and carry a deletion time.
  EXPECT_EQ(rows("gateway_messages WHERE deleted_at IS NOT NULL"), 2);

  // Neither event has a row to act on. Both succeed with a warning, so the outbox has no failure
  // to retry.
  delivery.Store(events::MessageDeleted, kChannel, "o", deleted("NEVER"));
  delivery.Store(events::MessageEdited, kChannel, "o",
                 events::ChannelMessageEditedPayload{.ChannelID = kChannel, .MessageID = "NEVER", .Timestamp = 1});
  ASSERT_TRUE(delivery.DeliverPending());
  // The whole warning list is compared, so the remote projector's skip line, checked next, has to
  // be logged at another level.
  EXPECT_EQ(messages(base::log::Level::kWarn),
            (std::vector<std::string>{"message not found for delete projection", "message not found for edit projection"}));
  EXPECT_EQ(logs->WithMessage("message not projected; skipping remote preview recompute").size(), 1u);
}

TEST_P(ProjectorsTest, EditTakesThePayloadSecondAsEditTime) {
  // No chat row is stored in this test; the message is projected without one and the delivery
  // still succeeds.
  delivery.Store(events::MessageReceived, kChannel, "o", received("E1", 1000));
  delivery.Store(events::MessageEdited, kChannel, "o",
                 events::ChannelMessageEditedPayload{.ChannelID = kChannel, .MessageID = "E1", .Timestamp = 1700000000,
                                                     .Content = {R"({"text":"editado"})"}});
  ASSERT_TRUE(delivery.DeliverPending());
  auto m = byPlatformID("E1");
  EXPECT_EQ(m->Content.text, R"({"text":"editado"})");
  // The payload's seconds are scaled by 1000, from 1700000000 to 1700000000000 ms. This is the
  // time the event names, not the time at which the handler ran.
  EXPECT_EQ(base::Millis(*m->EditedAt), 1700000000000);
  EXPECT_EQ(m->Version, 1);
}

TEST_P(ProjectorsTest, RemoteUpdatedCreatesAStubFromTheChannelPlatform) {
  auto ch = entities::NewChannel({.Name = "Vendas", .Platform = "INTERNAL", .OwnerID = "o"});
  ASSERT_TRUE(channelRepo->Save(ctx, *ch));
  const base::Uuid channelID = ch->ID.UUID();
  // The event names no platform and no chat row exists, so the projector has to take the platform
  // from the stored channel. Saving the channel first is therefore a precondition.
  delivery.Store(events::RemoteUpdated, channelID, "o",
                 events::ChannelRemoteUpdatedPayload{.ChannelID = channelID, .RemoteID = "g@g.us", .Type = "GROUP",
                                                     .Name = "Família", .ObservedAt = base::Time::Now()});
  ASSERT_TRUE(delivery.DeliverPending());
  auto r = remoteRepo->Find(ctx, channelID.String(), "g@g.us");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->Name, "Família");
  EXPECT_EQ((*r)->Type, "GROUP");
  EXPECT_EQ((*r)->Platform, "INTERNAL");
  EXPECT_EQ((*r)->UnreadMessageCount, 0);
  EXPECT_FALSE((*r)->PinnedAt || (*r)->MuteExpiration || (*r)->Archived);

  // No channel is stored under this id, so there is no platform to give the stub. The handler
  // reports an error, which comes back through DeliverPending.
  const base::Uuid unknown = base::Uuid::NewV4();
  delivery.Store(events::RemoteUpdated, unknown, "o",
                 events::ChannelRemoteUpdatedPayload{.ChannelID = unknown, .RemoteID = "x", .Type = "USER"});
  auto failed = delivery.DeliverPending();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "remote updated projector: channel " + unknown.String() +
                                       " not found — cannot resolve platform for stub remote");
  if (GetParam() == testing::Delivery::Mode::kDispatcher) {
    // The dispatcher recorded the failure on the row, which now waits out its lease; the first row is done.
    auto row = t.db().QueryRow(ctx, "SELECT attempts, last_error, processed_at, claimed_by FROM shared_outbox "
                                    "ORDER BY created_at DESC, rowid DESC LIMIT 1");
    // The failed event is the newest row; ordering by rowid as well breaks the tie if both events
    // were created at the same moment.
    ASSERT_TRUE(row);
    EXPECT_EQ(*row->GetInt64(0), 1);
    EXPECT_EQ(*row->GetText(1), failed.error().Text());
    EXPECT_FALSE(row->GetNullInt64(2)->has_value());
    EXPECT_TRUE(row->GetNullText(3)->has_value());
    EXPECT_EQ(rows("shared_outbox WHERE processed_at IS NOT NULL"), 1);
    EXPECT_EQ(delivery.dispatcherLogs->WithMessage("sqlite outbox dispatcher: dispatch failed, will retry after lease")
                  .size(),
              1u);
  }
}

TEST_P(ProjectorsTest, ChatSettingsApplyToExistingRowsAndWarnForMissingOnes) {
  storeChat();
  // Works for each of the settings payloads because they share these three field names. At is the
  // time a pin must store, 777 ms.
  auto setting = [&](auto payload) {
    payload.ChannelID = kChannel;
    payload.RemoteID = kChat;
    payload.At = base::TimeFromMillis(777);
    return payload;
  };
  delivery.Store(events::RemotePinned, kChannel, "o", setting(events::ChannelRemotePinnedPayload{}));
  delivery.Store(events::RemoteArchived, kChannel, "o", setting(events::ChannelRemoteArchivedPayload{}));
  // No MutedUntil is set, so the mute has no end; the row holds that as the far date
  // 9999-12-31T23:59:59Z.
  delivery.Store(events::RemoteMuted, kChannel, "o", setting(events::ChannelRemoteMutedPayload{}));
  delivery.Store(events::RemoteMarkedAsUnread, kChannel, "o", setting(events::ChannelRemoteMarkedAsUnreadPayload{}));
  ASSERT_TRUE(delivery.DeliverPending());
  // These events set a state rather than toggle it, so a second delivery must leave the same
  // values.
  ASSERT_TRUE(delivery.DeliverAllAgain());
  auto r = chat();
  EXPECT_EQ(base::Millis(*r.PinnedAt), 777);
  EXPECT_TRUE(r.Archived);
  EXPECT_EQ(r.MuteExpiration->RFC3339Nano(), "9999-12-31T23:59:59Z");
  EXPECT_TRUE(r.MarkedAsUnread);

  // A seen chat loses its marked-as-unread flag, just as the next three events undo the pin, the
  // mute and the archiving.
  delivery.Store(events::RemoteChatSeen, kChannel, "o", setting(events::ChannelRemoteChatSeenPayload{}));
  delivery.Store(events::RemoteUnpinned, kChannel, "o", setting(events::ChannelRemoteUnpinnedPayload{}));
  delivery.Store(events::RemoteUnmuted, kChannel, "o", setting(events::ChannelRemoteUnmutedPayload{}));
  delivery.Store(events::RemoteUnarchived, kChannel, "o", setting(events::ChannelRemoteUnarchivedPayload{}));
  // Queued after the unmute, so this mute has the last word: MuteExpiration must be 123456 and not
  // empty.
  auto timed = setting(events::ChannelRemoteMutedPayload{});
  timed.MutedUntil = base::TimeFromMillis(123456);
  delivery.Store(events::RemoteMuted, kChannel, "o", timed);
  ASSERT_TRUE(delivery.DeliverPending());
  r = chat();
  EXPECT_FALSE(r.MarkedAsUnread || r.PinnedAt || r.Archived);
  EXPECT_EQ(base::Millis(*r.MuteExpiration), 123456);

  // A setting for a chat without a row is a warning and not an error, so the delivery succeeds.
  // The warning's attribute at position 1 names the chat.
  auto missing = setting(events::ChannelRemotePinnedPayload{});
  missing.RemoteID = "nobody";
  delivery.Store(events::RemotePinned, kChannel, "o", missing);
  ASSERT_TRUE(delivery.DeliverPending());
  auto warned = logs->WithMessage("remote not found for pin projection");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(std::get<std::string>(warned[0].attrs[1].value), "nobody");
}

TEST_P(ProjectorsTest, RemoteCreatedAndDeleted) {
  events::ChannelRemoteCreatedPayload created{.ChannelID = kChannel, .RemoteID = kChat, .RemoteType = "USER",
                                              .OwnerID = "o", .Platform = "WHATSAPP"};
  delivery.Store(events::RemoteCreated, kChannel, "o", created);
  // Stored twice on purpose: the second event finds the chat already there and must leave it
  // alone, with one log line.
  delivery.Store(events::RemoteCreated, kChannel, "o", created);
  delivery.Store(events::RemoteDeleted, kChannel, "o",
                 contracts::ChannelRemoteDeletedPayload{.ChannelID = kChannel, .RemoteID = kChat,
                                                        .At = base::TimeFromMillis(4242)});
  ASSERT_TRUE(delivery.DeliverPending());
  EXPECT_EQ(logs->WithMessage("remote already exists — created event is a no-op").size(), 1u);
  // The delete stamps the row with the event's own time and keeps it, which is why chat() can
  // still read it. Version 1 comes from the delete alone, since the repeated create changes
  // nothing.
  EXPECT_EQ(base::Millis(*chat().DeletedAt), 4242);
  EXPECT_EQ(chat().Version, 1);
}

TEST_P(ProjectorsTest, MembershipsFollowTheirEvents) {
  contracts::ChannelMembershipAddedPayload added{.ChannelID = kChannel, .GroupID = "g@g.us", .MemberID = "m1",
                                                 .IsAdmin = true, .JoinedAt = base::TimeFromMillis(10)};
  delivery.Store(events::MembershipAdded, kChannel, "o", added);
  // Removing a member who is not there succeeds and leaves m1's row untouched.
  delivery.Store(events::MembershipRemoved, kChannel, "o",
                 contracts::ChannelMembershipRemovedPayload{.ChannelID = kChannel, .GroupID = "g@g.us",
                                                            .MemberID = "absent"});
  ASSERT_TRUE(delivery.DeliverPending());
  ASSERT_TRUE(delivery.DeliverAllAgain());
  // The WHERE clause checks the stored values along with the count: an admin who joined at 10 ms,
  // in one row even after the repeat.
  EXPECT_EQ(rows("gateway_remote_memberships WHERE is_admin = 1 AND joined_at = 10"), 1);
  delivery.Store(events::MembershipRemoved, kChannel, "o",
                 contracts::ChannelMembershipRemovedPayload{.ChannelID = kChannel, .GroupID = "g@g.us",
                                                            .MemberID = "m1"});
  ASSERT_TRUE(delivery.DeliverPending());
  // Memberships are removed outright, unlike messages and chats, which keep their row with a
  // deletion time.
  EXPECT_EQ(rows("gateway_remote_memberships"), 0);
}

TEST_P(ProjectorsTest, LoadChangeSaveRunsInsideOneTransaction) {
  // Over the counting handles: the row read and the row written must share the unit of work's transaction, so a
  // concurrent avatar or preview write cannot land between them and be overwritten.
  auto countingRemotes = std::make_shared<repositories::SqliteRemoteProjectionRepository>(t.counting, log);
  auto countingMessages = std::make_shared<repositories::SqliteMessageProjectionRepository>(t.counting, log);
  // These projectors mirror the fixture's, but their repositories go through t.counting, which can
  // tell the statements that ran in a transaction. The unit of work is the fixture's own.
  auto r = NewRemoteProjector(countingRemotes, channelRepo, countingMessages, uow, log);
  auto m = NewMessageProjector(countingMessages, countingRemotes, uow, phones, log);
  testing::Delivery d{t, GetParam()};
  // Message before remote, as in RegisterReadModel, so the delete further down marks T1 before the
  // preview is recomputed.
  RegisterAll(d, m);
  RegisterAll(d, r);
  storeChat();
  // Queued through the fixture's delivery but handled by d: both work on the same store, and only
  // d is run in this test.
  delivery.Store(events::MessageReceived, kChannel, "o", received("T1", 1000));
  ASSERT_TRUE(d.DeliverPending());
  // A received message's row and its chat's counter are committed together.
  EXPECT_EQ(t.counting->CountInTx("INSERT INTO gateway_messages"), 1);
  EXPECT_EQ(t.counting->CountInTx("UPDATE gateway_remotes SET last_message_id"), 1);
  // Drops the counts of the first part, so the figures below belong to the archive and the delete
  // only.
  t.counting->Reset();
  d.Store(events::RemoteArchived, kChannel, "o",
          events::ChannelRemoteArchivedPayload{.ChannelID = kChannel, .RemoteID = kChat});
  d.Store(events::MessageDeleted, kChannel, "o",
          events::ChannelMessageDeletedPayload{.ChannelID = kChannel, .MessageID = "T1", .RemoteID = kChat});
  ASSERT_TRUE(d.DeliverPending());
  // Saves go out as INSERT statements even though the chat and T1 already have rows. Each INSERT
  // counted here is thus a loaded row being written back: one for the archived chat, one for the
  // deleted message.
  EXPECT_EQ(t.counting->CountInTx("SELECT channel_id, remote_id"), 1);
  EXPECT_EQ(t.counting->CountInTx("INSERT INTO gateway_remotes"), 1);
  EXPECT_EQ(t.counting->CountInTx("INSERT INTO gateway_messages"), 1);
  // The delete is handled after the archive and touches the same chat's preview, so the archived
  // flag has to outlive it.
  EXPECT_TRUE(chat().Archived);
}

TEST_P(ProjectorsTest, ABadPayloadIsTheHandlersError) {
  core::DomainEvent<base::json::RawJson> bad;
  bad.Name = events::MessageReceived;
  // messageId is a number where the payload has a string, so decoding fails.
  bad.Payload = {R"({"messageId": 5})"};
  auto s = message->Handle(ctx, bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("failed to unmarshal payload for channel.message_received: "));
  // The handler returns the error without logging it as well; reporting is left to the caller.
  EXPECT_TRUE(logs->Records().empty());
}

// The parameter's printed form becomes the suffix of each test name, so it must consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Delivery, ProjectorsTest,
                         ::testing::Values(testing::Delivery::Mode::kStandIn, testing::Delivery::Mode::kDispatcher),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace tolm::gateway::channel::projectors
