/*
 * Pins schema facts of the XMA card: enum defaults, gaps in the enum numbering, and the wire form
 * of repeated message and string fields. It works on the generated types directly and uses
 * EnumText for number-to-name lookups.
 */
#include <gtest/gtest.h>

#include <string>

#include "pellix/proto/proto_util.h"
#include "waArmadilloXMA/WAArmadilloXMA.pb.h"

namespace WAArmadilloXMA {
namespace {

TEST(ArmadilloXmaTest, EnumDefaultsAndGaps) {
  // An unset enum field reads as the first declared value, which here is 11 and not 0.
  EXPECT_EQ(ExtendedContentMessage_CTA().buttontype(), ExtendedContentMessage::OPEN_NATIVE);
  EXPECT_EQ(static_cast<int>(ExtendedContentMessage_CTA().buttontype()), 11);
  EXPECT_EQ(ExtendedContentMessage().targettype(), ExtendedContentMessage::UNSUPPORTED);
  EXPECT_EQ(ExtendedContentMessage::FB_PROFILE_DIRECTORY_ITEM, 1013);
  EXPECT_EQ(ExtendedContentMessage::FB_FEED_POST_REACTION_REPLY, 1014);
  // 1012 is a hole in the numbering just below 1013, so validity cannot be tested by range.
  EXPECT_FALSE(ExtendedContentMessage::ExtendedContentType_IsValid(1012));

  const auto* type = ExtendedContentMessage::ExtendedContentType_descriptor();
  EXPECT_EQ(pellix::proto::EnumText(*type, 2021), "MSG_GEN_AI_SUBSCRIPTION");
  // A number without a name comes back as its decimal digits.
  EXPECT_EQ(pellix::proto::EnumText(*type, 2019), "2019");
}

TEST(ArmadilloXmaTest, RepeatedFieldsAreOneOccurrencePerElement) {
  ExtendedContentMessage card;
  // Each preview is its own record: 42, length 2, then 10 01 for version 1 (field 2).
  for (int version : {1, 2, 3}) card.add_previews()->set_version(version);
  card.add_mentionedjid("a");
  card.add_mentionedjid("b");
  // previews: field 8 (42); mentionedJID: field 24 (C2 01).
  const std::string bytes(
      "\x42\x02\x10\x01\x42\x02\x10\x02\x42\x02\x10\x03"
      "\xc2\x01\x01\x61\xc2\x01\x01\x62",
      20);
  EXPECT_EQ(card.SerializeAsString(), bytes);

  ExtendedContentMessage read;
  ASSERT_TRUE(read.ParseFromString(bytes));
  ASSERT_EQ(read.previews_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read.previews(i).version(), i + 1);
  ASSERT_EQ(read.mentionedjid_size(), 2);
  EXPECT_EQ(read.mentionedjid(0), "a");
  EXPECT_EQ(read.mentionedjid(1), "b");
}

}  // namespace
}  // namespace WAArmadilloXMA
