// Messages are told apart as the service tells them apart (chat, sender, id): a different message that reuses an id
// reaches the event store and the daemon, a live message takes over only the history row stored for it, and a
// history batch that comes twice is reported once.
#include <string>

#include "gateway/tests/whatsapp/real_channel_fixture.h"
#include "pellix/types/servers.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace tolm::gateway::testing {
namespace {

using pellix::types::JID;

const JID kAna = pellix::types::NewJID("5511977776666", pellix::types::DefaultUserServer);
const JID kBia = pellix::types::NewJID("5511966665555", pellix::types::DefaultUserServer);

WAWebProtobufsE2E::Message TextMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m;
}

class MessageKeysTest : public RealChannelTest {
 protected:
  // Rows of a table with that event name whose payload names the message id.
  int64_t Naming(const std::string& table, const std::string& name, const std::string& messageID) {
    return Count(*db_, "SELECT count(*) FROM " + table + " WHERE name = '" + name + "' AND payload LIKE '%\"messageId\":\"" +
                           messageID + "\"%'");
  }
  // A text to a group from one of its members, carrying the member's sender key in a pairwise part before it.
  bool SayInGroup(testkit::FakeDevice& member, const JID& group, const std::string& text, const std::string& id) {
    auto distribution = member.SenderKeyDistribution(group);
    if (!distribution) return false;
    WAWebProtobufsE2E::Message skdm;
    skdm.mutable_senderkeydistributionmessage()->set_groupid(group.String());
    skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        pellix::ToString(*distribution));
    const std::string key = skdm.SerializeAsString();
    auto pairwise = member.Encrypt(DeviceJID(), pellix::AsBytes(key));
    const std::string body = TextMessage(text).SerializeAsString();
    auto node = member.GroupMessage(group, pellix::AsBytes(body), id);
    if (!pairwise || !node) return false;
    auto& parts = std::get<pellix::binary::NodeList>(node->Content);
    parts.insert(parts.begin(), *pairwise);
    return service_.Inject(*node);
  }
  // A chat row as the contact snapshot would store it.
  void StoreChat(const std::string& channel, const JID& chat) {
    ASSERT_TRUE(db_->Exec(base::Context::Background(),
                          "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, created_at, updated_at) "
                          "VALUES (?, ?, 'USER', 'WHATSAPP', 1, 1)",
                          channel, chat.String()));
  }
  // The one text a query gives; "<null>" for NULL, "<none>" without a row.
  std::string Value(const std::string& sql) {
    auto row = db_->QueryRow(base::Context::Background(), sql);
    if (!row) return "<none>";
    auto text = row->GetText(0);
    return text ? std::string(*text) : "<null>";
  }
  std::shared_ptr<base::sqlite::Database> db_;
};

// Two chats, and two members of one group, each send a message under one id: every one is its own event and its
// own integration event.
TEST_F(MessageKeysTest, AMessageOfAnotherChatOrMemberReusingAnIdReachesTheDaemon) {
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "reused ids");
  ASSERT_FALSE(id.empty());
  db_ = DB();
  auto ana = Peer(kAna);
  auto bia = Peer(kBia);
  ASSERT_TRUE(ana && bia);
  const JID group = pellix::types::NewJID("120363000000000001", pellix::types::GroupServer);

  ASSERT_TRUE(Say(*ana, TextMessage("de Ana"), "REUSED-1"));
  ASSERT_TRUE(Say(*bia, TextMessage("de Bia"), "REUSED-1"));
  ASSERT_TRUE(SayInGroup(*ana, group, "Ana no grupo", "REUSED-2"));
  ASSERT_TRUE(SayInGroup(*bia, group, "Bia no grupo", "REUSED-2"));

  for (const char* messageID : {"REUSED-1", "REUSED-2"}) {
    SCOPED_TRACE(messageID);
    EXPECT_TRUE(Within(*gw, kBound, [&] { return Naming("shared_events", "channel.message_received", messageID) == 2; }))
        << Naming("shared_events", "channel.message_received", messageID);
    EXPECT_TRUE(Within(*gw, kBound, [&] {
      return Naming("shared_outbox", "integration.channel_message.received", messageID) == 2;
    })) << Naming("shared_outbox", "integration.channel_message.received", messageID);
  }
  for (const char* text : {"de Ana", "de Bia", "Ana no grupo", "Bia no grupo"}) {
    EXPECT_EQ(Count(*db_, std::string("SELECT count(*) FROM shared_outbox WHERE name = "
                                      "'integration.channel_message.received' AND payload LIKE '%") +
                              text + "%'"),
              1)
        << text;
  }
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

// History stores two of Ana's messages. Bia's live message reusing one of their ids leaves Ana's row, her preview and
// both counters alone; Ana's live copy of the other takes that row over and counts once.
TEST_F(MessageKeysTest, ALiveMessageTakesOverOnlyTheHistoryRowOfItsOwnChatAndSender) {
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "history take-over");
  ASSERT_FALSE(id.empty());
  db_ = DB();
  auto phone = Peer(JID{DeviceJID().User, 0, 0, 0, std::string(pellix::types::DefaultUserServer)});
  auto ana = Peer(kAna);
  auto bia = Peer(kBia);
  ASSERT_TRUE(phone && ana && bia);
  StoreChat(id, kAna);
  StoreChat(id, kBia);

  WAWebProtobufsHistorySync::HistorySync history;
  history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  history.set_chunkorder(1);
  auto* conv = history.add_conversations();
  conv->set_id(kAna.String());
  int n = 0;
  for (const char* messageID : {"HIST-TAKEN", "HIST-KEPT"}) {
    auto* m = conv->add_messages()->mutable_message();
    m->mutable_key()->set_remotejid(kAna.String());
    m->mutable_key()->set_id(messageID);
    m->set_messagetimestamp(1765000000 + n++);
    m->mutable_message()->set_conversation(std::string("da história ") + messageID);
  }
  ASSERT_TRUE(Say(*phone, HistoryNotification(history), "HIST-NOTIFY-TAKE"));
  const std::string rows = "FROM gateway_messages WHERE channel_id = '" + id + "' AND platform_message_id = ";
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db_, "SELECT count(*) " + rows + "'HIST-TAKEN'") == 1 &&
           Count(*db_, "SELECT count(*) " + rows + "'HIST-KEPT'") == 1;
  }));
  const std::string chat = "FROM gateway_remotes WHERE channel_id = '" + id + "' AND remote_id = ";
  const std::string keptID = Value("SELECT id " + rows + "'HIST-KEPT'");
  ASSERT_EQ(Value("SELECT last_message_id " + chat + "'" + kAna.String() + "'"), keptID);

  ASSERT_TRUE(Say(*bia, TextMessage("de Bia"), "HIST-KEPT"));
  ASSERT_TRUE(Say(*ana, TextMessage("de Ana, ao vivo"), "HIST-TAKEN"));
  // Both events have been through the read model.
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db_, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.message_received' AND entity_id = '" +
                           id + "' AND processed_at IS NOT NULL") == 2;
  }));

  // Bia's message took nothing of Ana's.
  EXPECT_EQ(Value("SELECT id " + rows + "'HIST-KEPT'"), keptID);
  EXPECT_EQ(Value("SELECT remote_id " + rows + "'HIST-KEPT'"), kAna.String());
  EXPECT_NE(Value("SELECT content " + rows + "'HIST-KEPT'").find("da história HIST-KEPT"), std::string::npos);
  EXPECT_EQ(Count(*db_, "SELECT unread_message_count " + chat + "'" + kBia.String() + "'"), 0);
  EXPECT_EQ(Value("SELECT last_message_id " + chat + "'" + kBia.String() + "'"), "<null>");

  // Ana's live copy took its own history row over: the row carries the id her integration event names, and her
  // chat counts it once.
  const std::string live = Value("SELECT json_extract(payload, '$.payload.internalMessageId') FROM shared_outbox WHERE name = "
                                "'integration.channel_message.received' AND payload LIKE '%HIST-TAKEN%'");
  EXPECT_EQ(Value("SELECT id " + rows + "'HIST-TAKEN'"), live);
  EXPECT_EQ(Count(*db_, "SELECT unread_message_count " + chat + "'" + kAna.String() + "'"), 1);
  EXPECT_EQ(Value("SELECT last_message_id " + chat + "'" + kAna.String() + "'"), live);
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

// The phone sends one history batch in two notifications (as when the answer to the first was lost and it comes
// again): its messages are stored once, and its progress reaches the daemon once.
TEST_F(MessageKeysTest, AHistoryBatchThatComesTwiceIsReportedOnce) {
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "history twice");
  ASSERT_FALSE(id.empty());
  db_ = DB();
  auto phone = Peer(JID{DeviceJID().User, 0, 0, 0, std::string(pellix::types::DefaultUserServer)});
  ASSERT_TRUE(phone);

  WAWebProtobufsHistorySync::HistorySync history;
  history.set_synctype(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
  history.set_chunkorder(1);
  history.set_progress(40);
  auto* conv = history.add_conversations();
  conv->set_id(kAna.String());
  auto* m = conv->add_messages()->mutable_message();
  m->mutable_key()->set_remotejid(kAna.String());
  m->mutable_key()->set_id("HIST-TWICE");
  m->set_messagetimestamp(1765000000);
  m->mutable_message()->set_conversation("uma vez só");
  ASSERT_TRUE(Say(*phone, HistoryNotification(history), "HIST-NOTIFY-A"));
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db_, "SELECT count(*) FROM shared_outbox WHERE name = 'integration.channel.sync_progress'") == 1;
  }));
  ASSERT_TRUE(Say(*phone, HistoryNotification(history), "HIST-NOTIFY-B"));
  ASSERT_TRUE(service_.WaitFor([](const pellix::binary::Node& n) {
    return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == "HIST-NOTIFY-B";
  }));
  // Everything the second copy could have added has been through the outbox.
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db_, "SELECT count(*) FROM shared_outbox WHERE processed_at IS NULL AND dead_at IS NULL "
                       "AND name LIKE 'channel.%'") == 0;
  }));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_messages WHERE platform_message_id = 'HIST-TWICE'"), 1);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway.history_sync' AND "
                        "entity_id = '" + id + "'"),
            1);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM shared_outbox WHERE name = 'integration.channel.sync_progress'"), 1);
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

}  // namespace
}  // namespace tolm::gateway::testing
