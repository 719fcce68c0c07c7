// The service removing the linked device ends the channel's session for good: the instance leaves the pool, the
// logout is stored (after the instance left), the device record is gone, and the next connect starts a new pairing.
#include "gateway/tests/whatsapp/real_channel_fixture.h"

namespace tolm::gateway::testing {
namespace {

using pellix::binary::Node;
using pellix::binary::NodeList;

TEST_F(RealChannelTest, ADeviceRemovedStreamErrorEvictsTheChannel) {
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "removed");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(StoredDevice());

  ASSERT_TRUE(service_.Inject(
      Node{"stream:error", {{"code", std::string("401")}}, NodeList{Node{"conflict", {{"type", std::string("device_removed")}}, {}}}}));
  ASSERT_TRUE(gw->ReadUntil("evicting channel from pool after logout"));
  auto db = DB();
  ASSERT_TRUE(Within(*gw, kBound, [&] {
    return Count(*db, "SELECT count(*) FROM shared_outbox WHERE name = 'channel.gateway_logged_out' AND entity_id = '" +
                          id + "'") == 1;
  }));
  EXPECT_TRUE(Within(*gw, kBound, [&] { return StoredDevice() == nullptr; }));
  // The instance left the pool before its logged-out event was stored.
  const int removed = gw->IndexOf("channel removed from pool");
  ASSERT_GE(removed, 0) << gw->Tail(30);
  int stored = -1;
  for (size_t i = 0; i < gw->Lines().size() && stored < 0; ++i) {
    const std::string& line = gw->Lines()[i];
    if (line.find("channel domain events mapped") != std::string::npos &&
        line.find("channel.gateway_logged_out") != std::string::npos) {
      stored = static_cast<int>(i);
    }
  }
  ASSERT_GE(stored, 0) << gw->Tail(30);
  EXPECT_LT(removed, stored) << gw->Tail(30);

  // A new instance with a new device: the connect answers a fresh code.
  auto again = testkit::HttpDo(port_, "POST", "/api/channel/channels/" + id + "/connect", {}, "");
  ASSERT_EQ(again.status, 200) << again.body;
  const auto body = boost::json::parse(again.body).as_object();
  const auto* code = body.if_contains("qrCode");
  ASSERT_TRUE(code && code->is_string()) << again.body;
  EXPECT_TRUE(testkit::ScriptedPhone::ReadQR(code->as_string().c_str()).has_value()) << again.body;
}

}  // namespace
}  // namespace tolm::gateway::testing
