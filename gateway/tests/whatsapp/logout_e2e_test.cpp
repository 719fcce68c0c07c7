// A logout through the API in the real run mode is stored: the channel reads disconnected, and a start after it
// reconnects nothing, so no fresh, unpaired device is made under a channel that would read connected.
#include <signal.h>

#include "gateway/tests/whatsapp/real_channel_fixture.h"

namespace tolm::gateway::testing {
namespace {

TEST_F(RealChannelTest, ALogoutIsStoredAndTheNextStartLeavesTheChannelLoggedOut) {
  auto gw = Start();
  ASSERT_GT(port_, 0);
  const std::string id = PairedChannel(*gw, "logged-out");
  ASSERT_FALSE(id.empty());
  auto logout = testkit::HttpDo(port_, "DELETE", "/api/channel/channels/" + id + "/logout", {}, "");
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_TRUE(Within(*gw, kBound, [&] { return Status(id) == "DISCONNECTED"; })) << Status(id) << "\n" << gw->Tail(20);
  auto db = DB();
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM shared_events WHERE name = 'channel.gateway_logged_out' AND "
                       "entity_id = '" + id + "'"),
            1);
  gw->proc().Kill(SIGTERM);
  gw->ReadToEnd();
  ASSERT_EQ(gw->proc().Wait(std::chrono::seconds(10)), 0) << gw->Tail(20);

  gw = Start();
  ASSERT_GT(port_, 0);
  const int at = gw->IndexOf("startup: reconnecting channels");
  ASSERT_GE(at, 0) << gw->Tail(20);
  EXPECT_NE(gw->Lines()[at].find("count=0"), std::string::npos) << gw->Lines()[at];
  EXPECT_EQ(Status(id), "DISCONNECTED");
  EXPECT_LT(gw->IndexOf("device not found for JID, creating new device"), 0) << gw->Tail(20);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM pellix_device"), 0);
}

}  // namespace
}  // namespace tolm::gateway::testing
