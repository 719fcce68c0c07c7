/*
 * Checks that an empty settings record reads as defaults and that a binary secret code survives a
 * round trip.
 */
#include <gtest/gtest.h>

#include "waChatLockSettings/WAWebProtobufsChatLockSettings.pb.h"

namespace {

namespace cl = WAWebProtobufsChatLockSettings;

TEST(ChatLockSettingsProto, EmptyRecordReadsNoSecretCode) {
  cl::ChatLockSettings s;
  ASSERT_TRUE(s.ParseFromString(""));
  EXPECT_FALSE(s.hidelockedchats());
  EXPECT_FALSE(s.has_secretcode());
  EXPECT_EQ(s.secretcode().transformeddata(), "");

  // The explicit length keeps the leading zero byte; without it the string would end there and be
  // empty.
  s.mutable_secretcode()->set_transformeddata(std::string("\x00\x01", 2));
  cl::ChatLockSettings back;
  ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
  EXPECT_EQ(back.secretcode().transformeddata(), std::string("\x00\x01", 2));
}

}  // namespace
