// The roads where a node's answer waits for work its handler hands on, through the channel's own client against the
// scripted service: a newsletter message, a message the phone sends again for a placeholder, a history chunk in a
// blob at the media host. When storing what the node brought fails, the node stays unanswered (and the blob stays
// at the host); the service delivers it again on the next connection, and then it is stored, answered, and only
// after that is the blob deleted.
#include <gtest/gtest.h>

#include <mutex>

#include "gateway/internal/channel/services/gateway/whatsapp/testing/channel_fixture.h"
#include "testkit/pellix/fake_device.h"
#include "testkit/pellix/history_blob.h"
#include "testkit/pellix/media_conn_route.h"
#include "testkit/pellix/media_host.h"
#include "testkit/test_ca.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace tolm::gateway::channel::whatsapp::testing {
namespace {

using pellix::binary::Node;
using pellix::binary::NodeList;
namespace e2e = WAWebProtobufsE2E;

const pellix::types::JID kOwn = PN("15550001", 3);
const pellix::types::JID kNewsletter = pellix::types::NewJID("120363999000111", pellix::types::NewsletterServer);
constexpr char kBlobPath[] = "/v/t62.history/chunk-1";

struct Road {
  const char* name;
  const char* id;        // of the node the service delivers
  const char* refused;   // the table whose inserts fail on the first delivery
  const char* failure;   // what the gateway logs when they do
  const char* stored;    // counts what must be stored once the node came again
  int64_t want;
};

class InboundRedeliveryTest : public ChannelTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    testkit::ServeMediaConn(service_, host_.Hostname());
    deps_.clientSetup = [this](pellix::Client& c) {
      auto endpoint = service_.Endpoint();
      endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;  // the media host's certificate
      pellix::testing::SetService(c, endpoint);
      c.Timing = FastTimings();
    };
    // A table named in test_refusals refuses inserts, as a full disk would.
    for (const char* sql :
         {"CREATE TABLE test_refusals (tbl TEXT PRIMARY KEY)",
          "CREATE TRIGGER refuse_events BEFORE INSERT ON shared_events WHEN NEW.name = 'channel.message_received' AND "
          "EXISTS (SELECT 1 FROM test_refusals WHERE tbl = 'shared_events') BEGIN SELECT RAISE(ABORT, 'disk I/O "
          "error'); END",
          "CREATE TRIGGER refuse_messages BEFORE INSERT ON gateway_messages WHEN EXISTS (SELECT 1 FROM test_refusals "
          "WHERE tbl = 'gateway_messages') BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"}) {
      ASSERT_TRUE(gateway_->DB()->Exec(ctx_, sql)) << sql;
    }
  }

  void Refuse(const std::string& table, bool on) {
    ASSERT_TRUE(gateway_->DB()->Exec(ctx_, on ? "INSERT INTO test_refusals VALUES (?)"
                                               : "DELETE FROM test_refusals WHERE tbl = ?",
                                     table));
  }

  // The phone (device 0 of the own account) or another user, with a session to the linked device.
  std::shared_ptr<testkit::FakeDevice> Sender(const pellix::types::JID& jid,
                                              const std::shared_ptr<pellix::store::Device>& device) {
    auto peer = testkit::FakeDevice::New(jid);
    EXPECT_TRUE(peer);
    EXPECT_TRUE((*peer)->StartSession(kOwn, testkit::BundleOf(*device, kOwn.Device, std::nullopt)));
    service_.AddDevice(*peer);
    return *peer;
  }

  // The node of the road under test.
  Node NodeOf(const Road& road, testkit::FakeDevice& phone) {
    const std::string id = road.id;
    if (id == "NL-1") {
      e2e::Message text;
      text.set_conversation("novidade do canal");
      return Node{"message",
                  {{"from", kNewsletter}, {"id", id}, {"t", std::string("1700000100")}, {"type", std::string("text")},
                   {"server_id", std::string("101")}},
                  NodeList{Node{"plaintext", {}, pellix::ToBytes(text.SerializeAsString())}}};
    }
    e2e::Message carrier;
    auto* pm = carrier.mutable_protocolmessage();
    if (id == "PR-1") {
      pm->set_type(e2e::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
      auto* response = pm->mutable_peerdataoperationrequestresponsemessage();
      response->set_peerdataoperationrequesttype(e2e::PLACEHOLDER_MESSAGE_RESEND);
      response->set_stanzaid("REQ-1");
      WAWebProtobufsWeb::WebMessageInfo web;
      web.mutable_key()->set_remotejid("5511977776666@s.whatsapp.net");
      web.mutable_key()->set_fromme(false);
      web.mutable_key()->set_id("RECOVERED-1");
      web.set_messagetimestamp(1700000200);
      web.mutable_message()->set_conversation("a mensagem que faltava");
      response->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
          web.SerializeAsString());
    } else {
      WAWebProtobufsHistorySync::HistorySync history;
      history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
      auto* chat = history.add_conversations();
      chat->set_id("5511888880000@s.whatsapp.net");
      for (const char* hid : {"HIST-A", "HIST-B"}) {
        auto* info = chat->add_messages()->mutable_message();
        info->mutable_key()->set_id(hid);
        info->mutable_key()->set_fromme(false);
        info->set_messagetimestamp(1700000300);
        info->mutable_message()->set_conversation(std::string("antiga ") + hid);
      }
      pm->set_type(e2e::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
      *pm->mutable_historysyncnotification() = testkit::HistoryBlob(host_, kBlobPath, history);
    }
    auto node = phone.Message(kOwn, pellix::ToBytes(carrier.SerializeAsString()), id);
    EXPECT_TRUE(node.has_value());
    if (id == "PR-1") {
      node->Attrs["type"] = std::string("peer_msg");
      node->Attrs["category"] = std::string("peer");
    }
    return *node;
  }

  int Deletes() {
    int n = 0;
    for (const auto& r : host_.Requests()) n += r.method == "DELETE";
    return n;
  }

  testkit::MediaHost host_;
};

TEST_P(InboundRedeliveryTest, AFailedStoreLeavesTheNodeUnansweredAndItIsStoredWhenItComesAgain) {
  const Road& road = GetParam();
  auto device = StoredDevice(kOwn, /*keys_ready=*/true);
  auto channel = Channel(device, "15550001@s.whatsapp.net");
  ASSERT_TRUE(channel->Connect(ctx_));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));
  auto phone = Sender(PN("15550001"), device);
  auto peer = Sender(PN("5511977776666"), device);

  // Every answer to the node, and every deletion at the media host, is checked as it arrives against what is stored.
  struct Seen {
    std::mutex mu;
    std::vector<int64_t> answers, deletes;  // guarded by mu: what was stored at each
  };
  auto seen = std::make_shared<Seen>();
  service_.SetOnNode([&, seen](testkit::ScriptedSession&, const Node& n) {
    const bool answer = n.Tag == "receipt" || (n.Tag == "ack" && n.AttrGetter().OptionalString("class") == "message");
    if (answer && n.AttrGetter().OptionalString("id") == road.id) {
      const int64_t stored = Count(road.stored);
      std::lock_guard lock(seen->mu);
      seen->answers.push_back(stored);
    }
    return false;
  });
  host_.SetOnRequest([&, seen](const testkit::MediaHost::Request& r) {
    if (r.method != "DELETE") return;
    const int64_t stored = Count(road.stored);
    std::lock_guard lock(seen->mu);
    seen->deletes.push_back(stored);
  });

  Refuse(road.refused, true);
  ASSERT_TRUE(service_.Inject(NodeOf(GetParam(), *phone)));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return !Logged(road.failure).empty(); }));
  Refuse(road.refused, false);
  // A later message that is answered: the client is done with the node before it.
  e2e::Message text;
  text.set_conversation("depois");
  auto later = peer->Message(kOwn, pellix::ToBytes(text.SerializeAsString()), "LATER-1");
  ASSERT_TRUE(later && service_.Inject(*later));
  ASSERT_TRUE(service_.WaitFor([](const Node& n) {
    return n.Tag == "receipt" && n.AttrGetter().OptionalString("id") == "LATER-1";
  }));
  EXPECT_EQ(service_.Unanswered(), std::vector<std::string>{road.id});
  EXPECT_EQ(Count(road.stored), 0);
  EXPECT_EQ(Deletes(), 0);

  service_.Session(service_.Sessions() - 1)->Close(1000);  // the client reconnects; the service delivers again
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return service_.Unanswered().empty(); }));
  EXPECT_EQ(Count(road.stored), road.want);
  // Answered, and the history road's blob deleted, only with everything stored.
  const size_t deletes = std::string(road.id) == "HS-1" ? 1 : 0;
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    std::lock_guard lock(seen->mu);
    return !seen->answers.empty() && seen->deletes.size() == deletes;
  }));
  service_.SetOnNode(nullptr);
  host_.SetOnRequest(nullptr);
  std::lock_guard lock(seen->mu);
  for (const int64_t stored : seen->answers) EXPECT_EQ(stored, road.want);
  for (const int64_t stored : seen->deletes) EXPECT_EQ(stored, road.want);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, InboundRedeliveryTest,
    ::testing::Values(
        Road{"NewsletterMessage", "NL-1", "shared_events", "failed to persist domain events",
             "SELECT count(*) FROM shared_events WHERE name = 'channel.message_received' AND payload LIKE "
             "'%\"messageId\":\"NL-1\"%'",
             1},
        Road{"MessageRecoveredFromThePhone", "PR-1", "shared_events", "failed to persist domain events",
             "SELECT count(*) FROM shared_events WHERE name = 'channel.message_received' AND payload LIKE "
             "'%\"messageId\":\"RECOVERED-1\"%'",
             1},
        Road{"HistoryChunk", "HS-1", "gateway_messages", "history_sync: UpsertAllIfNew failed",
             "SELECT count(*) FROM gateway_messages WHERE platform_message_id IN ('HIST-A', 'HIST-B')", 2}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing
