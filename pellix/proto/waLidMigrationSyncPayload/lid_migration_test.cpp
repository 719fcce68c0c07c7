/*
 * Checks the encoding of LID migration mappings and that a mapping without one of its required
 * fields blocks both decoding and encoding of the payload around it.
 */
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using namespace WAWebProtobufLidMigrationSyncPayload;
using testing::ExpectGolden;
using testing::Unhex;

TEST(LidMigrationProto, GoldenBytes) {
  LIDMigrationMapping mapping;
  mapping.set_pn(300);
  mapping.set_assignedlid(150);
  // Varints carry the low seven bits first: 300 is 44 + 2 * 128, so AC 02, and 150 is 22 + 128, so
  // 96 01.
  ExpectGolden(mapping, "08 AC 02 10 96 01");
  ExpectGolden(LIDMigrationMappingSyncPayload(), "");
}

TEST(LidMigrationProto, OneIncompleteMappingFailsTheWholePayload) {
  // chatDbMigrationTimestamp 5, one complete mapping, one without assignedLid.
  LIDMigrationMappingSyncPayload payload;
  auto status = Decode(Unhex("10 05 0A 06 08 AC 02 10 96 01 0A 03 08 AC 02"), payload);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "proto: cannot decode WAWebProtobufLidMigrationSyncPayload.LIDMigrationMappingSyncPayload: "
            "required fields not set: pnToLidMappings[1].assignedLid");
  payload.Clear();
  // This time pn is the field left out, and encoding is refused too.
  payload.add_pntolidmappings()->set_assignedlid(150);
  EXPECT_FALSE(Encode(payload).has_value());
}

}  // namespace
}  // namespace pellix::proto
