// Answers that no later try changes, through the channel's own client against the scripted service: a history chunk
// whose blob the media host no longer has, or whose bytes are corrupt, is given up and its message answered; and a
// message the service delivers again while the first copy is still being handled is handled once and stored once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
namespace e2e = WAWebProtobufsE2E;

const pellix::types::JID kOwn = PN("15550001", 3);

class InboundAnswersTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    testkit::ServeMediaConn(service_, host_.Hostname());
    deps_.clientSetup = [this](pellix::Client& c) {
      auto endpoint = service_.Endpoint();
      endpoint.TrustAnchorPEM = testkit::TestCA().ca_pem;  // the media host's certificate
      pellix::testing::SetService(c, endpoint);
      c.Timing = FastTimings();
      c.Log = std::make_shared<pellix::testing::CapturingLogger>(lines_, "pellix");
      if (setup_) setup_(c);
    };
  }
  void TearDown() override {
    Release();
    ChannelTest::TearDown();
  }

  std::shared_ptr<PellixChannel> Connected() {
    auto device = StoredDevice(kOwn, /*keys_ready=*/true);
    device_ = device;
    auto channel = Channel(device, "15550001@s.whatsapp.net");
    EXPECT_TRUE(channel->Connect(ctx_));
    EXPECT_TRUE(testkit::EventuallyWithin(30s, [&] { return channel->Status() == "CONNECTED"; }));
    return channel;
  }
  std::shared_ptr<testkit::FakeDevice> Sender(const pellix::types::JID& jid) {
    auto peer = testkit::FakeDevice::New(jid);
    EXPECT_TRUE(peer);
    EXPECT_TRUE((*peer)->StartSession(kOwn, testkit::BundleOf(*device_, kOwn.Device, std::nullopt)));
    service_.AddDevice(*peer);
    return *peer;
  }
  void Release() {
    {
      std::lock_guard g(hold_mu_);
      released_ = true;
    }
    hold_cv_.notify_all();
  }

  testkit::MediaHost host_;
  std::shared_ptr<pellix::testing::LineLog> lines_ = std::make_shared<pellix::testing::LineLog>();  // the client's
  std::shared_ptr<pellix::store::Device> device_;
  std::function<void(pellix::Client&)> setup_;  // more of the client's set-up, before the channel's own handler
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;  // guarded by hold_mu_
};

TEST_F(InboundAnswersTest, AHistoryChunkThatCanNeverBeFetchedIsAnsweredAndStoresNothing) {
  auto channel = Connected();
  auto phone = Sender(PN("15550001"));
  using Fault = testkit::MediaHost::Fault;
  struct Case {
    std::string name;
    Fault fault;
  };
  std::vector<Case> cases = {{"gone", {}}, {"gone for good", {}}, {"corrupt", {}}};
  cases[0].fault.status = 404;
  cases[1].fault.status = 410;
  cases[2].fault.flip = 5;  // inside the ciphertext of even the smallest chunk
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "HSX-" + std::to_string(++n);
    const std::string path = "/v/t62.history/lost-" + std::to_string(n);
    WAWebProtobufsHistorySync::HistorySync history;
    history.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
    auto* chat = history.add_conversations();
    chat->set_id("5511888880000@s.whatsapp.net");
    auto* info = chat->add_messages()->mutable_message();
    info->mutable_key()->set_id("LOST-" + std::to_string(n));
    info->set_messagetimestamp(1700000300);
    info->mutable_message()->set_conversation("antiga");
    e2e::Message carrier;
    carrier.mutable_protocolmessage()->set_type(e2e::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *carrier.mutable_protocolmessage()->mutable_historysyncnotification() = testkit::HistoryBlob(host_, path, history);
    host_.Script(path, {tc.fault});
    auto node = phone->Message(kOwn, pellix::ToBytes(carrier.SerializeAsString()), id);
    ASSERT_TRUE(node && service_.Inject(*node));
    EXPECT_TRUE(service_.WaitFor([&](const Node& r) {
      return r.Tag == "receipt" && r.AttrGetter().OptionalString("id") == id &&
             r.AttrGetter().OptionalString("type") == "hist_sync";
    }));
    ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return service_.Unanswered().empty(); }));
    EXPECT_EQ(lines_->Count("Giving up history sync chunk of message " + id + ": failed to download"), 1);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM gateway_messages WHERE platform_message_id LIKE 'LOST-%'"), 0);
  for (const auto& r : host_.Requests()) EXPECT_NE(r.method, "DELETE") << r.target;
}

// The first copy's handling is slow (held here, before the channel stores it); the connection drops and the service
// delivers the message again. The copy waits for the first handling and, that one stored, is only receipted: the
// handlers saw the message once, and the channel stored one event for it.
TEST_F(InboundAnswersTest, AMessageDeliveredAgainWhileItIsHandledIsStoredOnce) {
  std::atomic<int> running{0}, most{0}, seen{0};
  setup_ = [&](pellix::Client& c) {
    c.AddEventHandlerWithSuccessStatus([&](const pellix::events::Event& e) {
      const auto* m = e.As<pellix::events::Message>();
      if (m == nullptr || m->Info.ID != "OV-1") return true;
      const int now = ++running;
      int before = most.load();
      while (now > before && !most.compare_exchange_weak(before, now)) {
      }
      ++seen;
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait_for(lock, 30s, [&] { return released_; });
      --running;
      return true;
    });
  };
  auto channel = Connected();
  auto peer = Sender(PN("5511977776666"));
  e2e::Message text;
  text.set_conversation("uma vez só");
  auto node = peer->Message(kOwn, pellix::ToBytes(text.SerializeAsString()), "OV-1");
  ASSERT_TRUE(node && service_.Inject(*node));
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return seen.load() == 1; }));
  const size_t sessions = service_.Sessions();
  service_.Session(sessions - 1)->Close(1000);
  // The copy comes on the next connection and waits for the first handling.
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] {
    return lines_->Count("Waiting for the handling in progress of the same message") == 1;
  }));
  EXPECT_EQ(seen.load(), 1);
  Release();
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return service_.Unanswered().empty(); }));
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(most.load(), 1);
  const std::string stored =
      "SELECT count(*) FROM shared_events WHERE name = 'channel.message_received' AND payload LIKE "
      "'%\"messageId\":\"OV-1\"%'";
  ASSERT_TRUE(testkit::EventuallyWithin(30s, [&] { return Count(stored) == 1; }));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE name = 'channel.message_received' AND payload LIKE "
                  "'%\"messageId\":\"OV-1\"%'"),
            1);
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::testing
