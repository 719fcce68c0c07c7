// Group changes and joining a group.
#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/testing/fixture.h"
#include "pellix/store/sqlstore/store_fixture_test.h"
#include "pellix/types/events/events.h"

namespace tolm::gateway::channel::whatsapp::mapper {
namespace {

namespace pe = pellix::events;
using pellix::types::JID;

const JID kGroup{"120363", 0, 0, 0, "g.us"};
// A phone-number address. Device 0 stands for none, and a test passes another number to check that
// the device is dropped from the result.
JID PN(std::string user, uint16_t device = 0) { return JID{std::move(user), 0, device, 0, "s.whatsapp.net"}; }

// The expected payload, byte for byte. The time and the owner are fixed in the text, so comparing
// with it also checks that a change uses the harness's time and owner.
std::string Added(std::string_view member, bool admin) {
  return R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","groupId":"120363@g.us","memberId":")" +
         std::string(member) + R"(","isAdmin":)" + (admin ? "true" : "false") +
         R"(,"joinedAt":"2024-03-09T16:05:07.123456789Z","ownerId":"owner-1"})";
}

class GroupMapperTest : public pellix::sqlstore::testing::StoreTest, public testing::MapHarness {};

// Sets one change of each mapped sort and checks both the payloads and their order.
TEST_F(GroupMapperTest, NameTopicAndMembersInOrder) {
  auto device = SavedDevice("5511999");
  // Links the LID user 777 to a phone number, so that the second join below can be reported under
  // 5511888.
  ASSERT_TRUE(device->LIDs->PutLIDMapping(ctx_, JID{"777", 0, 0, 0, "lid"}, PN("5511888")).has_value());
  pe::GroupInfo g;
  g.JID = kGroup;
  g.Name = std::make_shared<pellix::types::GroupName>();
  g.Name->Name = "Família <3";
  g.Topic = std::make_shared<pellix::types::GroupTopic>();
  // A topic that is present but empty must give "description":"", not a missing key.
  g.Topic->Topic = "";
  // Both addresses carry a device, and neither device may appear in the member IDs.
  g.Join = {PN("5511001", 3), JID{"777", 0, 1, 0, "lid"}};
  g.Leave = {PN("5511002")};
  g.Promote = {PN("5511003")};
  g.Demote = {PN("5511004")};
  // Locking has no event of its own, so it must not add to the count.
  g.Locked = std::make_shared<pellix::types::GroupLocked>();
  auto got = Map(g, device.get());
  // One update, two joins, one leave, one promotion and one demotion make six.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "channel.remote_updated");
  EXPECT_EQ(got[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"120363@g.us","type":"GROUP",)"
            R"("name":"Família \u003c3","description":"","observedAt":"2024-03-09T16:05:07.123456789Z",)"
            R"("ownerId":"owner-1"})");
  EXPECT_EQ(got[1].name, "channel.membership_added");
  EXPECT_EQ(got[1].payload, Added("5511001@s.whatsapp.net", false));
  EXPECT_EQ(got[2].payload, Added("5511888@s.whatsapp.net", false));
  EXPECT_EQ(got[3].name, "channel.membership_removed");
  EXPECT_EQ(got[3].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","groupId":"120363@g.us",)"
            R"("memberId":"5511002@s.whatsapp.net","removedAt":"2024-03-09T16:05:07.123456789Z","ownerId":"owner-1"})");
  EXPECT_EQ(got[4].payload, Added("5511003@s.whatsapp.net", true));
  EXPECT_EQ(got[5].payload, Added("5511004@s.whatsapp.net", false));
}

// First checks that changes without a name give nothing, then adds the name to the same change and
// sees the topic appear with it.
TEST_F(GroupMapperTest, TopicAloneAndOtherChangesProduceNothing) {
  pe::GroupInfo g;
  g.JID = kGroup;
  g.Topic = std::make_shared<pellix::types::GroupTopic>();
  g.Topic->Topic = "new topic";
  g.Announce = std::make_shared<pellix::types::GroupAnnounce>();
  g.Delete = std::make_shared<pellix::types::GroupDelete>();
  EXPECT_TRUE(Map(g).empty());

  g.Name = std::make_shared<pellix::types::GroupName>();
  g.Name->Name = "G";
  auto got = Map(g);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].payload.find(R"("name":"G","description":"new topic")"), std::string::npos) << got[0].payload;
  // With the topic gone, the key itself must be missing, not just its value.
  g.Topic.reset();
  EXPECT_EQ(Map(g)[0].payload.find("description"), std::string::npos);
}

// Member 1 joins and is promoted in one change. Both events are expected, the promotion last, with
// the same time.
TEST_F(GroupMapperTest, TwoJoinsAndAPromoteShareOneTime) {
  pe::GroupInfo g;
  g.JID = kGroup;
  g.Join = {PN("1"), PN("2")};
  g.Promote = {PN("1")};
  auto got = Map(g);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, Added("1@s.whatsapp.net", false));
  EXPECT_EQ(got[1].payload, Added("2@s.whatsapp.net", false));
  EXPECT_EQ(got[2].payload, Added("1@s.whatsapp.net", true));
}

// Maps one joined group three times: without a device, with a paired one, and with one whose
// identity has been cleared.
TEST_F(GroupMapperTest, JoiningAddsTheOwnAccountWhenKnown) {
  pe::JoinedGroup j;
  j.JID = kGroup;
  j.Name = "Trabalho";
  // A listed participant gets no membership event: the count stays at one.
  j.Participants.push_back(pellix::types::GroupParticipant{});
  auto anonymous = Map(j);
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(anonymous[0].name, "channel.remote_updated");
  EXPECT_EQ(anonymous[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"120363@g.us","type":"GROUP",)"
            R"("name":"Trabalho","observedAt":"2024-03-09T16:05:07.123456789Z","ownerId":"owner-1"})");

  // Saved with device 7, which must not show in the expected member ID.
  auto device = SavedDevice("5511999", 7);
  auto got = Map(j, device.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "channel.membership_added");
  EXPECT_EQ(got[1].payload, Added("5511999@s.whatsapp.net", false));

  // The device object still exists but has no ID, so there is no own account to add, and just the
  // group update remains.
  device->UpdateIdentity([](pellix::store::DeviceIdentity& identity) { identity.ID.reset(); });  // not paired
  EXPECT_EQ(Map(j, device.get()).size(), 1u);
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::mapper
