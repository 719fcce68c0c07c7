/*
 * Pins down the text, bytes, zero test and random generation of IDs.
 */
#include "gateway/core/objects/id.h"

#include <gtest/gtest.h>

namespace tolm::gateway::core {
namespace {

TEST(GatewayID, TextFormsAndBytes) {
  // Parsed from uppercase digits, so the lowercase text expected below shows that String does not
  // echo its input.
  const base::Uuid uuid = *base::Uuid::Parse("3F2B8C1E-5D4A-4E6F-9A7B-1C2D3E4F5A6B");
  const ID id = IDFromUUID(uuid);
  EXPECT_EQ(id.String(), "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b");
  EXPECT_EQ(id.Value(), id.String());
  EXPECT_EQ(id.UUID(), uuid);
  const std::array<uint8_t, 16> bytes = {0x3f, 0x2b, 0x8c, 0x1e, 0x5d, 0x4a, 0x4e, 0x6f,
                                         0x9a, 0x7b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b};
  EXPECT_EQ(id.Bytes(), bytes);
  EXPECT_FALSE(id.IsZero());
  EXPECT_TRUE(id.Equals(IDFromUUID(uuid)));
}

TEST(GatewayID, ZeroID) {
  EXPECT_TRUE(ID().IsZero());
  EXPECT_TRUE(IDFromUUID(base::Uuid{}).IsZero());
  EXPECT_EQ(ID().String(), "00000000-0000-0000-0000-000000000000");
  // One set bit anywhere makes it non-zero.
  std::array<uint8_t, 16> bytes{};
  // The last byte is the one a comparison that stops early would miss.
  bytes[15] = 1;
  EXPECT_FALSE(IDFromUUID(base::Uuid::FromBytes(bytes)).IsZero());
}

TEST(GatewayID, NewIDIsRandomVersion4) {
  const ID a = NewID();
  const ID b = NewID();
  EXPECT_FALSE(a.Equals(b));
  EXPECT_EQ(a.UUID().Version(), 4);
  // The top two bits of byte 8 are the UUID variant and must be binary 10, so the byte lies
  // between 0x80 and 0xBF.
  EXPECT_EQ(a.Bytes()[8] & 0xC0, 0x80);
}

}  // namespace
}  // namespace tolm::gateway::core
