// A backlog of inbound messages behind a media download that hangs, and the channel going away in each way it can:
// released by a restart, the gateway stopped, the gateway killed. The service hears of a message only once its
// events are committed, delivers again what it was not told of, and after the next connect every message is stored
// once. And a large history batch being stored while its channel is restarted, deleted or the gateway stopped.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "gateway/tests/whatsapp/real_channel_fixture.h"
#include "pellix/media/blob.h"
#include "pellix/types/servers.h"
#include "testkit/pellix/history_blob.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tolm::gateway::testing {
namespace {

using pellix::binary::Node;

constexpr int kMessages = 200;
constexpr int kHeld = 10;                     // an image whose first download hangs: the rest queue up behind it
const std::set<int> kImages = {kHeld, 60, 150};  // the others download at once
constexpr auto kHeldPath = "/v/t62/backlog-held";

enum class Ending { kRestart, kStop, kKill };

struct Case {
  const char* name;
  Ending ending;
};

// ---- The other roads that ride along with the backlog -------------------------------------------------------------
// Newsletter messages, messages recovered from the phone (its answers to placeholder resends) and one history batch
// whose blob download hangs like the held image: some go before the backlog and are handled on the first
// connection, the rest queue behind the hung download and come again after the ending. Each answer to one of them is
// checked as it arrives against what the gateway committed, and for the history batch against the blob's deletion.
class OtherRoads {
 public:
  static constexpr int kEach = 3;  // newsletter messages and recovered messages, before and after the backlog each
  static constexpr int kHistory = 20;
  static constexpr auto kBlobPath = "/v/t62/backlog-history";

  OtherRoads(RealChannelRig& rig, testkit::MediaHost& media, std::shared_ptr<base::sqlite::Database> db)
      : rig_(rig), media_(media), db_(std::move(db)) {}

  // For every request the media host gets: a deletion before the history batch was committed is noted.
  void SawRequest(const testkit::MediaHost::Request& r) {
    if (r.method != "DELETE") return;
    const int64_t stored = HistoryStored();
    std::lock_guard lock(mu_);
    ++deletes_;
    if (stored != kHistory) problems_.push_back("blob deleted with " + std::to_string(stored) + " history messages stored");
  }

  // The nodes that go before the backlog, and those that go after it.
  std::vector<Node> Before(testkit::FakeDevice& phone) {
    std::vector<Node> out{HistoryCarrier(phone)};
    for (int i = 0; i < kEach; ++i) {
      out.push_back(Newsletter(i));
      out.push_back(Recovered(phone, i));
    }
    return out;
  }
  std::vector<Node> After(testkit::FakeDevice& phone) {
    std::vector<Node> out;
    for (int i = kEach; i < 2 * kEach; ++i) {
      out.push_back(Newsletter(i));
      out.push_back(Recovered(phone, i));
    }
    return out;
  }

  // For every node the client sends: an answer to one of these nodes before what it brought was committed is noted.
  void Saw(const Node& n) {
    auto attrs = n.AttrGetter();
    const bool answer = n.Tag == "receipt" || (n.Tag == "ack" && attrs.OptionalString("class") == "message");
    const std::string id = attrs.OptionalString("id");
    if (!answer || !id.starts_with("ROAD-")) return;
    std::string problem;
    if (id == "ROAD-HS") {
      const int64_t stored = HistoryStored();
      if (stored != kHistory) problem = id + " answered with " + std::to_string(stored) + " history messages stored";
    } else {
      const std::string stored = id.starts_with("ROAD-PR-") ? "ROAD-RECOVERED-" + id.substr(8) : id;
      if (Count(*db_, "SELECT count(*) FROM shared_events WHERE name = 'channel.message_received' AND payload LIKE "
                      "'%\"messageId\":\"" + stored + "\"%'") == 0) {
        problem = id + " answered before " + stored + " was stored";
      }
    }
    if (problem.empty()) return;
    std::lock_guard lock(mu_);
    problems_.push_back(problem);
  }

  // Empty once every road is stored once in the channel, the blob deleted, and no answer came early.
  std::string Problems(const std::string& channel) {
    std::string out;
    auto rows = [&](const std::string& id) {
      return Count(*db_, "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + channel +
                             "' AND platform_message_id = '" + id + "'");
    };
    for (int i = 0; i < 2 * kEach; ++i) {
      for (const std::string& id : {"ROAD-NL-" + std::to_string(i), "ROAD-RECOVERED-" + std::to_string(i)}) {
        if (const int64_t n = rows(id); n != 1) out += " " + id + " stored " + std::to_string(n) + " times;";
      }
    }
    const int64_t history = Count(*db_, "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + channel +
                                            "' AND platform_message_id LIKE 'ROAD-HIST-%'");
    if (history != kHistory) out += " " + std::to_string(history) + " history messages stored;";
    std::lock_guard lock(mu_);
    if (deletes_ == 0) out += " the history blob was not deleted;";
    for (const auto& p : problems_) out += " " + p + ";";
    return out;
  }

 private:
  Node Newsletter(int i) {
    WAWebProtobufsE2E::Message text;
    text.set_conversation("novidade " + std::to_string(i));
    return Node{"message",
                {{"from", pellix::types::NewJID("120363999000222", pellix::types::NewsletterServer)},
                 {"id", "ROAD-NL-" + std::to_string(i)},
                 {"t", std::string("1700000100")},
                 {"type", std::string("text")},
                 {"server_id", std::to_string(100 + i)}},
                pellix::binary::NodeList{Node{"plaintext", {}, pellix::ToBytes(text.SerializeAsString())}}};
  }

  Node Recovered(testkit::FakeDevice& phone, int i) {
    WAWebProtobufsE2E::Message carrier;
    auto* pm = carrier.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
    auto* response = pm->mutable_peerdataoperationrequestresponsemessage();
    response->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
    response->set_stanzaid("ROAD-REQ-" + std::to_string(i));
    WAWebProtobufsWeb::WebMessageInfo web;
    web.mutable_key()->set_remotejid("5511977776666@s.whatsapp.net");
    web.mutable_key()->set_fromme(false);
    web.mutable_key()->set_id("ROAD-RECOVERED-" + std::to_string(i));
    web.set_messagetimestamp(1700000200 + i);
    web.mutable_message()->set_conversation("recuperada " + std::to_string(i));
    response->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
        web.SerializeAsString());
    auto node = rig_.MessageNode(phone, carrier, "ROAD-PR-" + std::to_string(i));
    EXPECT_TRUE(node.has_value());
    node->Attrs["type"] = std::string("peer_msg");
    node->Attrs["category"] = std::string("peer");
    return *node;
  }

  // The batch's blob waits at the media host, its first download held.
  Node HistoryCarrier(testkit::FakeDevice& phone) {
    WAWebProtobufsHistorySync::HistorySync history;
    history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
    auto* chat = history.add_conversations();
    chat->set_id("5511966665555@s.whatsapp.net");
    for (int i = 0; i < kHistory; ++i) {
      auto* info = chat->add_messages()->mutable_message();
      info->mutable_key()->set_id("ROAD-HIST-" + std::to_string(i));
      info->mutable_key()->set_fromme(false);
      info->set_messagetimestamp(1690000000 + i);
      info->mutable_message()->set_conversation("antiga " + std::to_string(i));
    }
    WAWebProtobufsE2E::Message carrier;
    auto* pm = carrier.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *pm->mutable_historysyncnotification() = testkit::HistoryBlob(media_, kBlobPath, history);
    testkit::MediaHost::Fault hang;
    hang.held = true;
    media_.Script(kBlobPath, {hang});
    auto node = rig_.MessageNode(phone, carrier, "ROAD-HS");
    EXPECT_TRUE(node.has_value());
    return *node;
  }

  int64_t HistoryStored() {
    return Count(*db_, "SELECT count(*) FROM gateway_messages WHERE platform_message_id LIKE 'ROAD-HIST-%'");
  }

  RealChannelRig& rig_;
  testkit::MediaHost& media_;
  std::shared_ptr<base::sqlite::Database> db_;
  std::mutex mu_;                      // guards problems_ and deletes_
  std::vector<std::string> problems_;  // answers that came early, deletions before the batch was committed
  int deletes_ = 0;
};
// ---- end of the other roads ----------------------------------------------------------------------------------------

class InboundBacklogTest : public RealChannelTest, public ::testing::WithParamInterface<Case> {};

std::string MessageID(int i) { return "BACKLOG-" + std::to_string(i); }

TEST_P(InboundBacklogTest, EveryMessageIsStoredOnceAndAnsweredOnlyOnceItsEventsAreCommitted) {
  testkit::MediaHost media;
  ServeMediaFrom(media);
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "backlog");
  ASSERT_FALSE(id.empty());
  auto peer = Peer(pellix::types::NewJID("5511977776666", pellix::types::DefaultUserServer));
  ASSERT_TRUE(peer);
  auto db = DB();
  auto phone = OwnPhone();
  ASSERT_TRUE(phone.has_value()) << phone.error().Text();
  auto roads = std::make_shared<OtherRoads>(*this, media, db);

  // Every answer to a message is checked against the gateway's committed events at the moment it arrives.
  struct Early {
    std::mutex mu;
    std::vector<std::string> ids;  // guarded by mu: answered while no event of theirs was stored
  };
  auto early = std::make_shared<Early>();
  media.SetOnRequest([roads](const testkit::MediaHost::Request& r) { roads->SawRequest(r); });
  service_.SetOnNode([early, db, roads](testkit::ScriptedSession&, const Node& n) {
    roads->Saw(n);
    auto attrs = n.AttrGetter();
    const std::string answered = attrs.OptionalString("id");
    const bool answer = n.Tag == "receipt" || (n.Tag == "ack" && attrs.OptionalString("class") == "message");
    if (!answer || !answered.starts_with("BACKLOG-")) return false;
    const int64_t stored = Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.message_received' "
                                      "AND payload LIKE '%\"messageId\":\"" + answered + "\"%'");
    if (stored == 0) {
      std::lock_guard lock(early->mu);
      early->ids.push_back(answered);
    }
    return false;
  });

  // Which messages are missing, and what the gateway said about them, when not all came.
  auto missing = [&] {
    std::string out;
    for (int i = 0; i < kMessages; ++i) {
      if (Count(*db, "SELECT count(*) FROM gateway_messages WHERE platform_message_id = '" + MessageID(i) + "'") == 0) {
        out += " " + MessageID(i);
      }
    }
    out += "\nevents: " + std::to_string(Count(*db, "SELECT count(*) FROM shared_events WHERE name = "
                                                     "'channel.message_received' AND payload LIKE '%BACKLOG-%'"));
    out += ", outbox pending: " + std::to_string(Count(*db, "SELECT count(*) FROM shared_outbox WHERE processed_at IS NULL"));
    out += ", dead: " + std::to_string(Count(*db, "SELECT count(*) FROM shared_outbox WHERE dead_at IS NOT NULL"));
    out += "\nunanswered:";
    for (const auto& m : service_.Unanswered()) out += " " + m;
    for (const auto& line : gw->Lines()) {
      const bool warning = line.find("WRN") != std::string::npos || line.find("WARN]") != std::string::npos;
      if (warning && line.find("No LID") == std::string::npos) out += "\n" + line;
    }
    return out;
  };
  std::vector<Node> nodes;
  for (int i = 0; i < kMessages; ++i) {
    WAWebProtobufsE2E::Message message;
    if (kImages.contains(i)) {
      const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000 + i, 'p');
      auto enc = pellix::media::encryptMedia(pellix::AsBytes(png), "WhatsApp Image Keys");
      ASSERT_TRUE(enc.has_value());
      const std::string path = i == kHeld ? std::string(kHeldPath) : "/v/t62/backlog-" + std::to_string(i);
      media.Put(path, enc->Blob);
      auto* im = message.mutable_imagemessage();
      im->set_directpath(path + "?ccb=11-4");
      im->set_mediakey(pellix::ToString(enc->MediaKey));
      im->set_filesha256(pellix::ToString(enc->FileSHA256));
      im->set_fileencsha256(pellix::ToString(enc->FileEncSHA256));
      im->set_filelength(png.size());
      im->set_mimetype("image/png");
    } else {
      message.set_conversation("mensagem " + std::to_string(i));
    }
    auto node = MessageNode(*peer, message, MessageID(i));
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    nodes.push_back(std::move(*node));
  }
  testkit::MediaHost::Fault hang;
  hang.held = true;
  media.Script(kHeldPath, {hang});
  for (const auto& node : roads->Before(**phone)) ASSERT_TRUE(service_.Inject(node));
  for (const auto& node : nodes) ASSERT_TRUE(service_.Inject(node));
  for (const auto& node : roads->After(**phone)) ASSERT_TRUE(service_.Inject(node));
  // The download hangs, and what came before it is answered.
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    bool asked = false;
    for (const auto& r : media.Requests()) asked = asked || r.target.starts_with(kHeldPath);
    const auto open = service_.Unanswered();
    return asked && std::none_of(open.begin(), open.end(), [](const std::string& m) {
             return m.starts_with("BACKLOG-") && std::stoi(m.substr(m.find('-') + 1)) < kHeld;
           });
  })) << "missing:" << missing();

  switch (GetParam().ending) {
    case Ending::kRestart: {
      auto restarted = testkit::HttpDo(port_, "POST", "/api/channel/channels/" + id + "/restart", {}, "");
      ASSERT_EQ(restarted.status, 200) << restarted.body;
      break;
    }
    case Ending::kStop:
    case Ending::kKill:
      gw->proc().Kill(GetParam().ending == Ending::kStop ? SIGTERM : SIGKILL);
      ASSERT_TRUE(gw->proc().Wait(std::chrono::seconds(20)).has_value());
      gw = Start();  // it connects the channel again by itself
      ASSERT_GT(port_, 0);
      break;
  }

  const std::string rows =
      "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + id + "' AND platform_message_id LIKE 'BACKLOG-%'";
  ASSERT_TRUE(Within(*gw, std::chrono::seconds(40), [&] { return Count(*db, rows) == kMessages; }))
      << Count(*db, rows) << " of " << kMessages << " stored; missing:" << missing();
  EXPECT_EQ(Count(*db, "SELECT count(DISTINCT platform_message_id) FROM gateway_messages WHERE channel_id = '" + id +
                           "' AND platform_message_id LIKE 'BACKLOG-%'"),
            kMessages);
  EXPECT_TRUE(Within(*gw, kBound, [&] { return service_.Unanswered().empty(); }));
  {
    std::lock_guard lock(early->mu);
    EXPECT_TRUE(early->ids.empty()) << early->ids.size() << " answered before they were stored, the first "
                                    << early->ids.front();
  }
  EXPECT_TRUE(Within(*gw, kBound, [&] { return roads->Problems(id).empty(); })) << roads->Problems(id);
  service_.SetOnNode(nullptr);
  // The image that hung came again and was fetched then.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + id +
                           "' AND platform_message_id = '" + MessageID(kHeld) + "' AND content LIKE '%mediaPath%'"),
            1);

  // The daemon hears of every message exactly once, however often the channel handled it: one integration event
  // each, counted once the gateway's lane has derived everything it holds.
  const std::string announced = "SELECT count(*) FROM shared_outbox WHERE name = 'integration.channel_message.received' "
                                "AND json_extract(payload, '$.payload.messageId') LIKE 'BACKLOG-%'";
  EXPECT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db, announced) >= kMessages &&
           Count(*db, "SELECT count(*) FROM shared_outbox WHERE source = 'gateway' AND processed_at IS NULL "
                      "AND dead_at IS NULL") == 0;
  })) << Count(*db, announced) << " of " << kMessages << " announced";
  EXPECT_EQ(Count(*db, announced), kMessages);
  EXPECT_EQ(Count(*db, "SELECT count(DISTINCT json_extract(payload, '$.payload.messageId')) FROM shared_outbox "
                       "WHERE name = 'integration.channel_message.received' "
                       "AND json_extract(payload, '$.payload.messageId') LIKE 'BACKLOG-%'"),
            kMessages);
}

INSTANTIATE_TEST_SUITE_P(Endings, InboundBacklogTest,
                         ::testing::Values(Case{"ReleasedByRestart", Ending::kRestart},
                                           Case{"GatewayStopped", Ending::kStop},
                                           Case{"GatewayKilled", Ending::kKill}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- A large history batch and the channel's end ------------------------------------------------------------------
// The channel is restarted or deleted, or the gateway stopped, while a large history batch is being stored: the
// channel's client answers the batch on its history thread, so that thread holds the client at the moment the
// owner lets go. The gateway lives on (or, stopped, exits cleanly), and a restarted channel stores the batch once.
constexpr int kBatch = 60000;
constexpr auto kBatchPath = "/v/t62/large-history-batch";

enum class BatchEnding { kRestart, kDelete, kStop };

struct BatchCase {
  const char* name;
  BatchEnding ending;
};

class HistoryBatchEndingTest : public RealChannelTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(HistoryBatchEndingTest, TheGatewayLivesWhenTheChannelEndsWhileALargeHistoryBatchIsStored) {
  testkit::MediaHost media;
  ServeMediaFrom(media);
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "history-batch");
  ASSERT_FALSE(id.empty());
  auto db = DB();
  auto phone = OwnPhone();
  ASSERT_TRUE(phone.has_value()) << phone.error().Text();

  WAWebProtobufsHistorySync::HistorySync history;
  history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  auto* chat = history.add_conversations();
  chat->set_id("5511955554444@s.whatsapp.net");
  for (int i = 0; i < kBatch; ++i) {
    auto* info = chat->add_messages()->mutable_message();
    info->mutable_key()->set_id("BATCH-" + std::to_string(i));
    info->mutable_key()->set_fromme(i % 3 == 0);
    info->set_messagetimestamp(1680000000 + i);
    info->mutable_message()->set_conversation("histórico " + std::to_string(i));
  }
  WAWebProtobufsE2E::Message carrier;
  auto* pm = carrier.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm->mutable_historysyncnotification() = testkit::HistoryBlob(media, kBatchPath, history);
  auto node = MessageNode(**phone, carrier, "BATCH-HS");
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  ASSERT_TRUE(service_.Inject(*node));

  const std::string stored = "SELECT count(*) FROM gateway_messages WHERE channel_id = '" + id +
                             "' AND platform_message_id LIKE 'BATCH-%'";
  // The batch is being stored: its first groups of rows are committed.
  ASSERT_TRUE(Within(*gw, std::chrono::seconds(90), [&] { return Count(*db, stored) > 0; })) << gw->Tail(40);
  const int64_t at_end = Count(*db, stored);
  const size_t live_session = service_.Sessions() - 1;  // the connection of the client that is let go of

  switch (GetParam().ending) {
    case BatchEnding::kRestart: {
      auto restarted = testkit::HttpDo(port_, "POST", "/api/channel/channels/" + id + "/restart", {}, "");
      ASSERT_EQ(restarted.status, 200) << restarted.body;
      break;
    }
    case BatchEnding::kDelete: {
      auto deleted = testkit::HttpDo(port_, "DELETE", "/api/channel/channels/" + id, {}, "");
      ASSERT_EQ(deleted.status, 200) << deleted.body;
      break;
    }
    case BatchEnding::kStop: {
      gw->proc().Kill(SIGTERM);
      gw->ReadToEnd();
      EXPECT_EQ(gw->proc().Wait(std::chrono::seconds(40)), 0) << at_end << " of " << kBatch << " stored at the stop\n"
                                                               << gw->Tail(40);
      return;
    }
  }
  // The batch's handling on the client that went away has ended one way or the other: its connection is closed
  // and its history thread has let go of the batch (stored or cut short).
  ASSERT_TRUE(Within(*gw, std::chrono::seconds(60), [&] {
    auto s = service_.Session(live_session, std::chrono::milliseconds(0));
    return s && s->Ended() && gw->IndexOf("history_sync:") >= 0;
  })) << gw->Tail(40);
  const bool alive = Within(*gw, RealChannelRig::kBound, [&] {
    return testkit::HttpDo(port_, "GET", "/api/health", {}, "").status == 200;
  });
  EXPECT_TRUE(alive) << at_end << " of " << kBatch << " stored at the " << GetParam().name << "\n" << gw->Tail(40);
  EXPECT_FALSE(gw->proc().Wait(std::chrono::milliseconds(0)).has_value()) << "the gateway ended\n" << gw->Tail(40);
  if (GetParam().ending != BatchEnding::kRestart || !alive) return;
  // The restarted channel takes the batch again, unless its answer had left, and stores every message once.
  EXPECT_TRUE(Within(*gw, std::chrono::seconds(120), [&] {
    const auto open = service_.Unanswered();
    return Count(*db, stored) == kBatch && std::find(open.begin(), open.end(), "BATCH-HS") == open.end();
  })) << Count(*db, stored) << " of " << kBatch << " stored\n" << gw->Tail(40);
  EXPECT_EQ(Count(*db, "SELECT count(DISTINCT platform_message_id) FROM gateway_messages WHERE channel_id = '" + id +
                           "' AND platform_message_id LIKE 'BATCH-%'"),
            kBatch);
}

INSTANTIATE_TEST_SUITE_P(Endings, HistoryBatchEndingTest,
                         ::testing::Values(BatchCase{"Restart", BatchEnding::kRestart},
                                           BatchCase{"Delete", BatchEnding::kDelete},
                                           BatchCase{"Stop", BatchEnding::kStop}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolm::gateway::testing
