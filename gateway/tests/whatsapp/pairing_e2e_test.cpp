// Pairing a real channel through the gateway: the connect answers a QR code, every code is stored as an event, the
// phone scans one, the channel becomes CONNECTED, and a restarted gateway connects it again by itself.
#include "gateway/tests/whatsapp/real_channel_fixture.h"

namespace tolm::gateway::testing {
namespace {

TEST_F(RealChannelTest, PairsByQRCodeAndReconnectsAfterARestart) {
  std::string id;
  {
    auto gw = Start();
    ASSERT_GT(port_, 0);
    id = PairedChannel(*gw, "sales");
    ASSERT_FALSE(id.empty());

    auto db = DB();
    // Each code the client showed is stored as the platform event the console listens for.
    EXPECT_TRUE(Within(*gw, kBound, [&] {
      return Count(*db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_platform_event' AND "
                        "entity_id = '" + id + "' AND payload LIKE '%qr_code_updated%'") >= 1;
    }));
    EXPECT_TRUE(Within(*gw, kBound, [&] {
      return Count(*db, "SELECT count(*) FROM shared_outbox WHERE source = 'integration' AND "
                        "name = 'integration.channel.connected'") == 1;
    }));
    auto got = testkit::HttpDo(port_, "GET", "/api/channel/channels/" + id, {}, "");
    EXPECT_NE(got.body.find(R"("ownerRemoteId":"5511988887777@s.whatsapp.net")"), std::string::npos) << got.body;
    EXPECT_TRUE(service_.Problems().empty()) << service_.Problems().front();
  }

  // The gateway stopped with the channel live; the next one logs the same device in again.
  const size_t before = service_.Sessions();
  auto again = Start();
  ASSERT_GT(port_, 0);
  ASSERT_TRUE(Within(*again, std::chrono::seconds(30), [&] { return service_.Sessions() > before; }));
  auto session = service_.Session(before);
  ASSERT_TRUE(session);
  EXPECT_TRUE(Within(*again, kBound, [&] { return session->ClientJID() == DeviceJID(); }))
      << session->ClientJID().String();
  EXPECT_TRUE(Within(*again, kBound, [&] { return Status(id) == "CONNECTED"; })) << Status(id);
}

}  // namespace
}  // namespace tolm::gateway::testing
