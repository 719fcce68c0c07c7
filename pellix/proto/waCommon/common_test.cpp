/*
 * Pins presence and enum defaults of the common records, comparing encodings with exact bytes.
 */
#include "waCommon/WACommon.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using testing::ExpectGolden;

TEST(CommonProto, EmptyKeyEncodesToNothing) {
  WACommon::MessageKey key;
  ExpectGolden(key, "");
  EXPECT_EQ(key.remotejid(), "");
  EXPECT_FALSE(key.fromme());
  EXPECT_EQ(key.id(), "");
  EXPECT_EQ(key.participant(), "");

  WACommon::MessageKey set;
  // Setting false still marks the field present, so 10 00 is written; the unset key above wrote
  // nothing.
  set.set_fromme(false);
  set.set_id("A");
  ExpectGolden(set, "10 00 1A 01 41");
}

TEST(CommonProto, UnsetEnumsReadTheirFirstDeclaredValue) {
  WACommon::Command command;
  EXPECT_EQ(command.commandtype(), WACommon::Command::EVERYONE);  // no value 0
  // Reading the default does not set the field, so the encoding stays empty.
  EXPECT_EQ(Encode(command).value(), "");
  WACommon::Mention mention;
  EXPECT_EQ(mention.mentiontype(), WACommon::Mention::PROFILE);
  EXPECT_EQ(WACommon::ACP2Setting().trigger(), WACommon::LimitSharing::UNKNOWN);
}

}  // namespace
}  // namespace pellix::proto
