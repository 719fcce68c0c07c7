/*
 * Checks how the oneof in StatusAttribution behaves, once through the setters and once through
 * decoded bytes. In both tests groupStatus comes after music, so it is the member that stays,
 * while fields outside the oneof are not touched by the switch.
 */
#include "waStatusAttributions/WAStatusAttributions.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using WAStatusAttributions::StatusAttribution;
using testing::Unhex;

TEST(StatusAttributionsProto, SettingAMemberClearsTheOtherOnly) {
  StatusAttribution attribution;
  attribution.set_type(StatusAttribution::MUSIC);
  attribution.set_actionurl("u");
  attribution.mutable_music()->set_title("t");
  attribution.mutable_groupstatus()->set_authorjid("a");
  EXPECT_EQ(attribution.attributionData_case(), StatusAttribution::kGroupStatus);
  EXPECT_FALSE(attribution.has_music());
  EXPECT_EQ(attribution.music().title(), "");
  EXPECT_EQ(attribution.type(), StatusAttribution::MUSIC);
  EXPECT_EQ(attribution.actionurl(), "u");
}

TEST(StatusAttributionsProto, LastMemberOnTheWireWins) {
  // music (5) { title "t" }, then groupStatus (6) { authorJID "a" }.
  StatusAttribution attribution;
  ASSERT_TRUE(Decode(Unhex("2A 03 1A 01 74 32 03 0A 01 61"), attribution).has_value());
  EXPECT_EQ(attribution.attributionData_case(), StatusAttribution::kGroupStatus);
  EXPECT_EQ(attribution.groupstatus().authorjid(), "a");
  EXPECT_FALSE(attribution.has_music());
  EXPECT_EQ(attribution.type(), StatusAttribution::UNKNOWN);
  // Re-encoding writes groupStatus alone: tag 32 is field 6 with a length, 03 its size, and the
  // music bytes 2A 03 1A 01 74 are gone.
  EXPECT_EQ(testing::Hex(Encode(attribution).value()), "32 03 0A 01 61");
}

}  // namespace
}  // namespace pellix::proto
