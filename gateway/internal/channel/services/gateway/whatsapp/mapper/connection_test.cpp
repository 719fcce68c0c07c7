// Connection, logout and sync-completion rows of the dispatch table.
#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/testing/fixture.h"
#include "pellix/types/events/events.h"

namespace tolm::gateway::channel::whatsapp::mapper {
namespace {

namespace pe = pellix::events;
using testing::Mapped;

class ConnectionMapperTest : public testing::MapperTest {};

// Serves both directions, since the connected and disconnected payloads have the same fields and
// differ only in the event name.
constexpr char kConnectedJSON[] =
    R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","platform":"WHATSAPP","ownerId":"owner-1"})";

TEST_F(ConnectionMapperTest, ConnectedAndDisconnected) {
  auto got = Map(pe::Connected{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.gateway_connected");
  EXPECT_EQ(got[0].payload, kConnectedJSON);

  // A replaced stream must look exactly like a plain disconnection to readers.
  for (auto down : {Map(pe::Disconnected{}), Map(pe::StreamReplaced{})}) {
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].name, "channel.gateway_disconnected");
    EXPECT_EQ(down[0].payload, kConnectedJSON);
  }
}

// The gateway's own stop: the same event, its platform data saying who ended the connection.
TEST_F(ConnectionMapperTest, TheGatewaysStopMarksItsDisconnection) {
  // Called directly and not through Map, because no client event leads to it; the checks therefore
  // go through the event's own interfaces.
  auto got = MapGatewayStopDisconnect(testing::kOwner, Instance(), clock_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetEventName(), "channel.gateway_disconnected");
  EXPECT_EQ(got[0]->GetEntityID(), Instance());
  EXPECT_EQ(got[0]->GetOwnerID(), "owner-1");
  // The cast is to a reference, so an event that provides no payload throws and fails the test.
  EXPECT_EQ(dynamic_cast<const core::PayloadProvider&>(*got[0]).GetPayload(),
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","platform":"WHATSAPP",)"
            R"("platformData":{"gatewayStop":true},"ownerId":"owner-1"})");
}

TEST_F(ConnectionMapperTest, LoggedOutCarriesTheReasonText) {
  // The flag for a logout during connect is true here, yet the expected payload has no trace of
  // it.
  auto got = Map(pe::LoggedOut{true, pe::ConnectFailureLoggedOut});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.gateway_logged_out");
  EXPECT_EQ(got[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","reason":"401: logged out from another device",)"
            R"("platform":"WHATSAPP","ownerId":"owner-1"})");

  // A code without a known text still gives an event, with the number kept in the reason.
  auto unknown = Map(pe::LoggedOut{false, pe::ConnectFailureReason{777}});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].payload.find(R"("reason":"777: unknown error")"), std::string::npos) << unknown[0].payload;
}

TEST_F(ConnectionMapperTest, OnlyTheRegularCollectionCompletesTheSync) {
  // The capitalised "Regular" shows that the name is compared exactly, and "regular_high" that a
  // matching prefix is not enough.
  for (const char* name : {"critical_block", "critical_unblock_low", "regular_high", "regular_low", "Regular"}) {
    EXPECT_TRUE(Map(pe::AppStateSyncComplete{name, 3, false}).empty()) << name;
  }
  // The other two fields differ from those in the loop and do not appear in the payload; the name
  // alone decides.
  auto got = Map(pe::AppStateSyncComplete{"regular", 9, true});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.gateway.sync_complete");
  EXPECT_EQ(got[0].payload, R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","ownerId":"owner-1"})");
}

// Events without a mapping must give an empty list, not an error.
TEST_F(ConnectionMapperTest, EventsOutsideTheTableMapToNothing) {
  EXPECT_TRUE(Map(pe::PairSuccess{}).empty());
  EXPECT_TRUE(Map(pe::KeepAliveTimeout{}).empty());
  EXPECT_TRUE(Map(pe::Blocklist{}).empty());
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::mapper
