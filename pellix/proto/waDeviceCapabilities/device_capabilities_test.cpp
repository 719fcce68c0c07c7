/*
 * Checks that an untouched capabilities record encodes to nothing and that its fields read as
 * defaults.
 */
#include <gtest/gtest.h>

#include "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.pb.h"

namespace {

namespace dc = WAWebProtobufsDeviceCapabilities;

TEST(DeviceCapabilitiesProto, EmptyRecordIsZeroBytesAndReadsDefaults) {
  dc::DeviceCapabilities c;
  EXPECT_EQ(c.SerializeAsString(), "");
  EXPECT_EQ(c.chatlocksupportlevel(), dc::DeviceCapabilities::NONE);
  EXPECT_EQ(c.membernametagprimarysupport(), dc::DeviceCapabilities::DISABLED);
  EXPECT_FALSE(c.has_aithread());
  // Reading through the absent nested record returns its defaults and does not make it present.
  EXPECT_EQ(c.aithread().supportlevel(), dc::DeviceCapabilities::AiThread::NONE);
  EXPECT_EQ(c.aifbidmigration().chatdbmigrationtimestamp(), 0u);
}

}  // namespace
