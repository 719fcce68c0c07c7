// One message, one identity, whatever the LID map knows: a message handled twice, with the map learning the sender's
// number in between, is one stored event and one integration event; and the live copy of a message that a history
// batch stored under another form of address (a LID, a chat the contact snapshot rewrote, a row an earlier version
// stored) takes the history row over, counts once, and its integration event names that row.
#include <signal.h>

#include <algorithm>
#include <string>

#include "gateway/tests/whatsapp/real_channel_fixture.h"
#include "pellix/types/servers.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace tolm::gateway::testing {
namespace {

using pellix::binary::Node;
using pellix::types::JID;

const JID kAna = pellix::types::NewJID("5511977776666", pellix::types::DefaultUserServer);
const JID kAnaLID = pellix::types::NewJID("90017776666", pellix::types::HiddenUserServer);
const JID kGroup = pellix::types::NewJID("120363000000000077", pellix::types::GroupServer);

WAWebProtobufsE2E::Message TextMessage(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m;
}

class MessageIdentityTest : public RealChannelTest {
 protected:
  void Open(const std::string& name) {
    gw_ = Start();
    ASSERT_GT(port_, 0);
    channel_ = PairedChannel(*gw_, name);
    ASSERT_FALSE(channel_.empty());
    db_ = DB();
  }

  // As when the process ended between the commit of a message's events and the clearing of its plaintext: the
  // client keeps every plaintext it decrypted, and a copy of the node delivered again is handled again.
  void KeepPlaintexts() {
    ASSERT_TRUE(db_->Exec(base::Context::Background(),
                          "CREATE TRIGGER test_keep_plaintext BEFORE UPDATE OF plaintext ON pellix_event_buffer "
                          "WHEN NEW.plaintext IS NULL BEGIN SELECT RAISE(IGNORE); END"));
  }

  // Delivers a node and waits until the client answered it.
  bool Deliver(const Node& node) {
    const std::string id = node.AttrGetter().OptionalString("id");
    if (!service_.Inject(node)) return false;
    return Within(*gw_, kBound, [&] {
      const auto open = service_.Unanswered();
      return std::find(open.begin(), open.end(), id) == open.end();
    });
  }

  // The LID map learns the contact's number: a message from the LID naming the number beside it.
  void Learn(testkit::FakeDevice& lidPeer, const JID& pn, const std::string& id) {
    auto node = MessageNode(lidPeer, TextMessage("meu número"), id);
    ASSERT_TRUE(node.has_value());
    node->Attrs["sender_pn"] = pn;
    ASSERT_TRUE(Deliver(*node));
    ASSERT_TRUE(Settled());
    ASSERT_EQ(Value("SELECT json_extract(payload, '$.senderId') FROM shared_events WHERE name = "
                    "'channel.message_received' AND json_extract(payload, '$.messageId') = '" + id + "'"),
              pn.String());
  }

  // A text to the group from one of its members (as the node names it), carrying the member's sender key.
  Node GroupText(testkit::FakeDevice& member, const std::string& text, const std::string& id) {
    auto distribution = member.SenderKeyDistribution(kGroup);
    EXPECT_TRUE(distribution.has_value());
    WAWebProtobufsE2E::Message skdm;
    skdm.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
    skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        pellix::ToString(*distribution));
    const std::string key = skdm.SerializeAsString();
    auto pairwise = member.Encrypt(DeviceJID(), pellix::AsBytes(key));
    const std::string body = TextMessage(text).SerializeAsString();
    auto node = member.GroupMessage(kGroup, pellix::AsBytes(body), id);
    EXPECT_TRUE(pairwise.has_value() && node.has_value());
    if (!pairwise || !node) return Node{};
    auto& parts = std::get<pellix::binary::NodeList>(node->Content);
    parts.insert(parts.begin(), *pairwise);
    return *node;
  }

  // Everything the channel stored has been through the gateway's lane.
  bool Settled() {
    return Within(*gw_, kBound, [&] {
      return Count(*db_, "SELECT count(*) FROM shared_outbox WHERE processed_at IS NULL AND dead_at IS NULL AND name "
                         "LIKE 'channel.%'") == 0;
    });
  }

  int64_t StoredEvents(const std::string& messageID) {
    return Count(*db_, "SELECT count(*) FROM shared_events WHERE name = 'channel.message_received' AND "
                       "json_extract(payload, '$.messageId') = '" + messageID + "'");
  }
  int64_t Announced(const std::string& messageID) {
    return Count(*db_, "SELECT count(*) FROM shared_outbox WHERE name = 'integration.channel_message.received' AND "
                       "json_extract(payload, '$.payload.messageId') = '" + messageID + "'");
  }
  // The internal id the daemon heard of for the message.
  std::string AnnouncedRow(const std::string& messageID) {
    return Value("SELECT json_extract(payload, '$.payload.internalMessageId') FROM shared_outbox WHERE name = "
                 "'integration.channel_message.received' AND json_extract(payload, '$.payload.messageId') = '" +
                 messageID + "'");
  }

  // A chat row as the contact snapshot would store it.
  void StoreChat(const std::string& chat, const char* type = "USER") {
    ASSERT_TRUE(db_->Exec(base::Context::Background(),
                          "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, created_at, updated_at) "
                          "VALUES (?, ?, ?, 'WHATSAPP', 1, 1)",
                          channel_, chat, std::string(type)));
  }
  int64_t Unread(const std::string& chat) {
    return Count(*db_, "SELECT unread_message_count FROM gateway_remotes WHERE channel_id = '" + channel_ +
                           "' AND remote_id = '" + chat + "'");
  }

  // A history batch from the own phone with one received message of that chat (and member, in a group).
  void History(testkit::FakeDevice& phone, const std::string& chat, const std::string& participant,
               const std::string& messageID) {
    WAWebProtobufsHistorySync::HistorySync history;
    history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
    history.set_chunkorder(1);
    auto* conv = history.add_conversations();
    conv->set_id(chat);
    auto* m = conv->add_messages()->mutable_message();
    m->mutable_key()->set_remotejid(chat);
    m->mutable_key()->set_fromme(false);
    m->mutable_key()->set_id(messageID);
    if (!participant.empty()) m->set_participant(participant);
    m->set_messagetimestamp(1765000000);
    m->mutable_message()->set_conversation("da história");
    auto node = MessageNode(phone, HistoryNotification(history), "HIST-NOTIFY-" + messageID);
    ASSERT_TRUE(node.has_value());
    ASSERT_TRUE(Deliver(*node));
    ASSERT_TRUE(Within(*gw_, kBound, [&] { return Rows(messageID) == 1; }));
  }
  int64_t Rows(const std::string& messageID) {
    return Count(*db_, "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + channel_ +
                           "' AND platform_message_id = '" + messageID + "'");
  }

  // The live copy took the history row over: one row, under the id the integration event names, counted once.
  void ExpectTakenOver(const std::string& messageID, const std::string& chat) {
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Rows(messageID), 1);
    EXPECT_EQ(Announced(messageID), 1);
    const std::string live = AnnouncedRow(messageID);
    EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_messages WHERE id = '" + live + "'"), 1) << live;
    EXPECT_EQ(Value("SELECT remote_id FROM gateway_messages WHERE id = '" + live + "'"), chat);
    EXPECT_EQ(Unread(chat), 1);
    EXPECT_EQ(Value("SELECT last_message_id FROM gateway_remotes WHERE channel_id = '" + channel_ +
                    "' AND remote_id = '" + chat + "'"),
              live);
  }

  // The one text a query gives; "<null>" for NULL, "<none>" without a row.
  std::string Value(const std::string& sql) {
    auto row = db_->QueryRow(base::Context::Background(), sql);
    if (!row) return "<none>";
    auto text = row->GetText(0);
    return text ? std::string(*text) : "<null>";
  }

  std::unique_ptr<GatewayProcess> gw_;
  std::string channel_;
  std::shared_ptr<base::sqlite::Database> db_;
};

// One message from a LID, handled twice (its plaintext kept, as after a crash before it was cleared) with the map
// learning the number in between: one-to-one, from a group member by LID both times, and from a member named by
// LID in one delivery and by number (the LID beside it) in the other.
TEST_F(MessageIdentityTest, AMessageHandledTwiceWhileTheMapLearnsTheNumberIsOneEvent) {
  ASSERT_NO_FATAL_FAILURE(Open("one identity"));
  KeepPlaintexts();
  auto ana = Peer(JID{kAnaLID.User, 0, 0, 0, kAnaLID.Server});
  ASSERT_TRUE(ana);
  struct Case {
    const char* name;
    const char* id;
  };
  const Case cases[] = {{"one-to-one from a LID", "TWICE-DM"},
                        {"a group member by LID", "TWICE-GROUP"},
                        {"a member by LID, then by number", "TWICE-FORMS"}};
  // Every first delivery comes while the map knows no number.
  std::vector<Node> nodes;
  for (const auto& tc : cases) {
    const std::string id = tc.id;
    nodes.push_back(id == "TWICE-DM" ? *MessageNode(*ana, TextMessage("oi de Ana"), id)
                                     : GroupText(*ana, "Ana no grupo", id));
    ASSERT_TRUE(Deliver(nodes.back())) << tc.name;
  }
  ASSERT_TRUE(Settled());
  ASSERT_NO_FATAL_FAILURE(Learn(*ana, kAna, "LEARN-ANA"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Node again = nodes[i];
    if (std::string(cases[i].id) == "TWICE-FORMS") {
      again.Attrs["participant"] = JID{kAna.User, 0, 0, 0, kAna.Server};
      again.Attrs["participant_lid"] = JID{kAnaLID.User, 0, 0, 0, kAnaLID.Server};
    }
    ASSERT_TRUE(Deliver(again));
  }
  ASSERT_TRUE(Settled());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(StoredEvents(tc.id), 1);
    EXPECT_EQ(Announced(tc.id), 1);
    EXPECT_EQ(Rows(tc.id), 1);
  }
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

// A node that names its sender by number and gives no LID beside it, handled twice with the map learning the
// sender's LID in between (from another message of hers): the client fills the alternate in from its map on the
// second handling only, so an id taken from that alternate would differ; every handling of the node must repeat it.
// (Shows a fault: the id followed the filled-in alternate, 2 stored events and 2 integration events.)
TEST_F(MessageIdentityTest, ANodeFromANumberHandledTwiceWhileTheMapLearnsTheLIDIsOneEvent) {
  ASSERT_NO_FATAL_FAILURE(Open("one identity by number"));
  KeepPlaintexts();
  auto anaByNumber = Peer(JID{kAna.User, 0, 0, 0, kAna.Server});
  auto anaByLID = Peer(JID{kAnaLID.User, 0, 0, 0, kAnaLID.Server});
  ASSERT_TRUE(anaByNumber && anaByLID);
  StoreChat(kAna.String());
  auto node = MessageNode(*anaByNumber, TextMessage("oi, pelo número"), "TWICE-PN");
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(Deliver(*node));
  ASSERT_TRUE(Settled());
  ASSERT_EQ(StoredEvents("TWICE-PN"), 1);
  ASSERT_NO_FATAL_FAILURE(Learn(*anaByLID, kAna, "LEARN-ANA-LID"));
  ASSERT_TRUE(Deliver(*node));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(StoredEvents("TWICE-PN"), 1);
  EXPECT_EQ(Announced("TWICE-PN"), 1);
  EXPECT_EQ(Rows("TWICE-PN"), 1);
  EXPECT_EQ(Unread(kAna.String()), 2);  // this message and the one that taught the map
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

// History stores a one-to-one message and a group member's message under Ana's LID; the map learns her number; the
// live copies name her by number. And a history row whose chat the contact snapshot rewrote to her number while
// its sender stayed her LID.
TEST_F(MessageIdentityTest, ALiveCopyTakesOverTheHistoryRowStoredUnderALID) {
  ASSERT_NO_FATAL_FAILURE(Open("history under a LID"));
  auto phone = OwnPhone();
  ASSERT_TRUE(phone.has_value()) << phone.error().Text();
  auto ana = Peer(JID{kAnaLID.User, 0, 0, 0, kAnaLID.Server});
  ASSERT_TRUE(ana);

  ASSERT_NO_FATAL_FAILURE(History(**phone, kAnaLID.String(), "", "HIST-LID-DM"));
  ASSERT_NO_FATAL_FAILURE(History(**phone, kGroup.String(), kAnaLID.String(), "HIST-LID-GROUP"));
  ASSERT_NO_FATAL_FAILURE(History(**phone, kAnaLID.String(), "", "HIST-REWRITTEN"));
  EXPECT_EQ(Value("SELECT remote_id FROM gateway_messages WHERE platform_message_id = 'HIST-LID-DM'"),
            kAnaLID.String());
  ASSERT_TRUE(Settled());
  ASSERT_NO_FATAL_FAILURE(Learn(*ana, kAna, "LEARN-ANA"));
  // The chats as the contact snapshot stores them, once the map knows the number (so that only the live copies
  // count on them).
  StoreChat(kAna.String());
  StoreChat(kGroup.String(), "GROUP");
  // What the snapshot's repair of LID chats does to the rows of a chat whose number is known.
  ASSERT_TRUE(db_->Exec(base::Context::Background(),
                        "UPDATE gateway_messages SET remote_id = ? WHERE platform_message_id = 'HIST-REWRITTEN'",
                        kAna.String()));

  ASSERT_TRUE(Deliver(*MessageNode(*ana, TextMessage("ao vivo"), "HIST-LID-DM")));
  ExpectTakenOver("HIST-LID-DM", kAna.String());
  ASSERT_TRUE(Deliver(*MessageNode(*ana, TextMessage("ao vivo, de novo"), "HIST-REWRITTEN")));
  {
    SCOPED_TRACE("chat rewritten");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Rows("HIST-REWRITTEN"), 1);
    const std::string live = AnnouncedRow("HIST-REWRITTEN");
    EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_messages WHERE id = '" + live + "'"), 1) << live;
    EXPECT_EQ(Unread(kAna.String()), 2);
  }
  ASSERT_TRUE(Deliver(GroupText(*ana, "ao vivo no grupo", "HIST-LID-GROUP")));
  ExpectTakenOver("HIST-LID-GROUP", kGroup.String());
  EXPECT_EQ(Value("SELECT sender_remote_id FROM gateway_messages WHERE platform_message_id = 'HIST-LID-GROUP'"),
            kAna.String());
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

// A history batch stored under Ana's LID, then (the map having learnt her number) a second batch and the live
// copies of both, some of them ahead of their history rows, with the gateway killed or stopped while they are
// being stored: once it is back and everything is answered, every message is one row, announced once under a row
// that exists, none is left a history row, and each live copy counted once.
class HistoryThroughAnEnding : public MessageIdentityTest, public ::testing::WithParamInterface<int> {};

TEST_P(HistoryThroughAnEnding, HistoryAndItsLiveCopiesStoredAcrossAnEndingCountEachMessageOnce) {
  ASSERT_NO_FATAL_FAILURE(Open("history and live copies through an ending"));
  auto phone = OwnPhone();
  ASSERT_TRUE(phone.has_value()) << phone.error().Text();
  auto ana = Peer(JID{kAnaLID.User, 0, 0, 0, kAnaLID.Server});
  ASSERT_TRUE(ana);
  constexpr int kPerBatch = 300;
  auto batch = [&](const std::string& prefix) {
    WAWebProtobufsHistorySync::HistorySync history;
    history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
    history.set_chunkorder(prefix == "KA-" ? 1 : 2);
    auto* conv = history.add_conversations();
    conv->set_id(kAnaLID.String());
    for (int i = 0; i < kPerBatch; ++i) {
      auto* m = conv->add_messages()->mutable_message();
      m->mutable_key()->set_remotejid(kAnaLID.String());
      m->mutable_key()->set_fromme(false);
      m->mutable_key()->set_id(prefix + std::to_string(i));
      m->set_messagetimestamp(1765000000 + i);
      m->mutable_message()->set_conversation("da história " + std::to_string(i));
    }
    auto node = MessageNode(**phone, HistoryNotification(history), "HIST-NOTIFY-" + prefix);
    EXPECT_TRUE(node.has_value());
    return node ? *node : Node{};
  };
  const std::string like = "(platform_message_id LIKE 'KA-%' OR platform_message_id LIKE 'KB-%')";
  ASSERT_TRUE(Deliver(batch("KA-")));
  ASSERT_TRUE(Within(*gw_, kBound, [&] {
    return Count(*db_, "SELECT count(*) FROM gateway_messages WHERE platform_message_id LIKE 'KA-%'") == kPerBatch;
  }));
  ASSERT_TRUE(Settled());
  StoreChat(kAna.String());
  ASSERT_NO_FATAL_FAILURE(Learn(*ana, kAna, "LEARN-ANA"));

  // The live copies, the second batch among them: half of its messages come live before it.
  std::vector<Node> nodes;
  for (int i = 0; i < kPerBatch; ++i) {
    for (const char* prefix : {"KA-", "KB-"}) {
      auto node = MessageNode(*ana, TextMessage("ao vivo " + std::to_string(i)), prefix + std::to_string(i));
      ASSERT_TRUE(node.has_value());
      nodes.push_back(std::move(*node));
    }
    if (i == kPerBatch / 2) nodes.push_back(batch("KB-"));
  }
  for (const auto& node : nodes) ASSERT_TRUE(service_.Inject(node));
  const std::string announced = "SELECT count(*) FROM shared_outbox WHERE name = 'integration.channel_message.received' "
                                "AND (json_extract(payload, '$.payload.messageId') LIKE 'KA-%' OR "
                                "json_extract(payload, '$.payload.messageId') LIKE 'KB-%')";
  ASSERT_TRUE(Within(*gw_, kBound, [&] { return Count(*db_, announced) >= 20; }));
  gw_->proc().Kill(GetParam());
  ASSERT_TRUE(gw_->proc().Wait(std::chrono::seconds(20)).has_value());
  gw_ = Start();  // it connects the channel again by itself
  ASSERT_GT(port_, 0);
  ASSERT_TRUE(Within(*gw_, std::chrono::seconds(90), [&] { return service_.Unanswered().empty(); }))
      << service_.Unanswered().size() << " unanswered";
  ASSERT_TRUE(Settled());

  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_messages WHERE " + like), 2 * kPerBatch);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_messages WHERE from_history AND " + like), 0);
  EXPECT_EQ(Count(*db_, announced), 2 * kPerBatch);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM shared_outbox WHERE name = 'integration.channel_message.received' AND "
                        "(json_extract(payload, '$.payload.messageId') LIKE 'KA-%' OR "
                        "json_extract(payload, '$.payload.messageId') LIKE 'KB-%') AND "
                        "json_extract(payload, '$.payload.internalMessageId') NOT IN (SELECT id FROM gateway_messages)"),
            0);
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM gateway_messages WHERE remote_id = '" + kAna.String() + "' AND " + like),
            2 * kPerBatch);
  EXPECT_EQ(Unread(kAna.String()), 1 + 2 * kPerBatch);  // the message that taught the map, and every live copy
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

INSTANTIATE_TEST_SUITE_P(KillOrStop, HistoryThroughAnEnding, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGKILL ? std::string("Kill") : std::string("Stop");
                         });

// A history row that an earlier version stored (a random id, no mark of its source) is taken over by its live copy
// once the gateway has been upgraded.
TEST_F(MessageIdentityTest, ALiveCopyTakesOverAHistoryRowAnEarlierVersionStored) {
  ASSERT_NO_FATAL_FAILURE(Open("history of an earlier version"));
  auto ana = Peer(kAna);
  ASSERT_TRUE(ana);
  gw_->proc().Kill(SIGTERM);
  ASSERT_TRUE(gw_->proc().Wait(std::chrono::seconds(20)).has_value());
  gw_.reset();

  // The database as an earlier version left it: no mark of a row's source, and a history row under a random id.
  const auto bg = base::Context::Background();
  if (Count(*db_, "SELECT count(*) FROM pragma_table_info('gateway_messages') WHERE name = 'from_history'") == 1) {
    ASSERT_TRUE(db_->Exec(bg, "ALTER TABLE gateway_messages DROP COLUMN from_history"));
    ASSERT_TRUE(db_->Exec(bg, "DELETE FROM _sqlite_migrations WHERE name = (SELECT max(name) FROM _sqlite_migrations)"));
  }
  StoreChat(kAna.String());
  ASSERT_TRUE(db_->Exec(bg,
                        "INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, direction, "
                        "platform, sender_remote_id, message_type, content, occurred_at, observed_at, delivered_at) "
                        "VALUES ('5d0c2a4e-8f1b-4c3d-9e7a-6b5c4d3e2f10', ?1, ?2, 'HIST-OLD', 'RECEIVED', 'WHATSAPP', "
                        "?2, 'TEXT', '{\"text\":\"antiga\"}', 1765000000000, 1765000000001, 1765000000000)",
                        channel_, kAna.String()));

  const size_t sessions = service_.Sessions();
  gw_ = Start();  // it connects the channel again by itself
  ASSERT_GT(port_, 0);
  ASSERT_TRUE(Within(*gw_, kBound, [&] {
    if (service_.Sessions() <= sessions) return false;
    auto session = service_.Session(service_.Sessions() - 1);
    return session && session->HandshakeDone();
  }));
  ASSERT_TRUE(Deliver(*MessageNode(*ana, TextMessage("ao vivo"), "HIST-OLD")));
  ExpectTakenOver("HIST-OLD", kAna.String());
  EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
}

}  // namespace
}  // namespace tolm::gateway::testing
