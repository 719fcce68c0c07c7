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

}  // namespace
}  // namespace tolm::gateway::testing
