// A backlog of inbound messages behind a media download that hangs, and the channel going away in each way it can:
// released by a restart, the gateway stopped, the gateway killed. The service hears of a message only once its
// events are committed, delivers again what it was not told of, and after the next connect every message is stored
// once.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "gateway/tests/whatsapp/real_channel_fixture.h"
#include "pellix/media/blob.h"
#include "pellix/types/servers.h"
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

  // Every answer to a message is checked against the gateway's committed events at the moment it arrives.
  struct Early {
    std::mutex mu;
    std::vector<std::string> ids;  // guarded by mu: answered while no event of theirs was stored
  };
  auto early = std::make_shared<Early>();
  service_.SetOnNode([early, db](testkit::ScriptedSession&, const Node& n) {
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
  for (const auto& node : nodes) ASSERT_TRUE(service_.Inject(node));
  // The download hangs, and what came before it is answered.
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    bool asked = false;
    for (const auto& r : media.Requests()) asked = asked || r.target.starts_with(kHeldPath);
    const auto open = service_.Unanswered();
    return asked && std::none_of(open.begin(), open.end(), [](const std::string& m) {
             return std::stoi(m.substr(m.find('-') + 1)) < kHeld;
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

}  // namespace
}  // namespace tolm::gateway::testing
