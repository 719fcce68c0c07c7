/*
 * Pins the bytes and the decoding rules of the generated rich response records. Records are filled
 * through their setters and compared with hand-written bytes, or parsed from such bytes and then
 * inspected and written again. Together the tests show what the format itself does not enforce,
 * such as agreement between a message's type and its content.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "waAICommonDeprecated/WAAICommonDeprecated.pb.h"

namespace {

namespace dp = WAAICommonDeprecated;

// The list form keeps zero bytes, which the empty sub-records and the doubles below contain.
std::string Bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(AssistantRichResponseProto, SubMessageGoldenBytes) {
  dp::AIRichResponseSubMessage text;
  text.set_messagetype(dp::AI_RICH_RESPONSE_TEXT);
  text.set_messagetext("hi");
  dp::AIRichResponseSubMessage table;
  table.set_messagetype(dp::AI_RICH_RESPONSE_TABLE);
  table.mutable_tablemetadata();
  dp::AIRichResponseTableMetadata::AIRichResponseTableRow row;
  row.add_items("a");
  row.add_items("");

  const struct {
    // Only a reference is held, so the records must be declared before the table and outlive it.
    const google::protobuf::Message& msg;
    std::string wire;
  } cases[] = {
      {text, Bytes({0x08, 0x02, 0x1A, 0x02, 'h', 'i'})},
      {table, Bytes({0x08, 0x04, 0x32, 0x00})},
      {row, Bytes({0x0A, 0x01, 'a', 0x0A, 0x00})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.SerializeAsString(), c.wire) << c.msg.GetTypeName();
    std::unique_ptr<google::protobuf::Message> back(c.msg.New());
    ASSERT_TRUE(back->ParseFromString(c.wire));
    EXPECT_EQ(back->DebugString(), c.msg.DebugString());
  }
  // Reading the items needs the concrete row type. The empty second item must survive as an
  // element: its 0A 00 is not the same as nothing.
  dp::AIRichResponseTableMetadata::AIRichResponseTableRow row_back;
  ASSERT_TRUE(row_back.ParseFromString(cases[2].wire));
  ASSERT_EQ(row_back.items_size(), 2);
  EXPECT_EQ(row_back.items(1), "");
}

TEST(AssistantRichResponseProto, KindAndContentFieldAreNotTiedTogether) {
  // Type says TEXT, but a map is attached: decoded exactly as received.
  const std::string wire = Bytes({0x08, 0x02, 0x4A, 0x00});
  // 4A 00 is field 9 with length 0, an empty map that is nevertheless present.
  dp::AIRichResponseSubMessage m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.messagetype(), dp::AI_RICH_RESPONSE_TEXT);
  EXPECT_TRUE(m.has_mapmetadata());
  EXPECT_FALSE(m.has_messagetext());
  EXPECT_EQ(m.SerializeAsString(), wire);
}

TEST(AssistantRichResponseProto, ContentItemOneof) {
  dp::AIRichResponseContentItemsMetadata::AIRichResponseContentItemMetadata item;
  EXPECT_EQ(item.SerializeAsString(), "");
  EXPECT_EQ(item.aIRichResponseContentItem_case(),
            dp::AIRichResponseContentItemsMetadata::AIRichResponseContentItemMetadata::AIRICHRESPONSECONTENTITEM_NOT_SET);
  EXPECT_FALSE(item.has_reelitem());
  // Merely asking for the mutable member selects it in the oneof, and even an empty one is
  // written.
  item.mutable_reelitem();
  EXPECT_EQ(item.aIRichResponseContentItem_case(),
            dp::AIRichResponseContentItemsMetadata::AIRichResponseContentItemMetadata::kReelItem);
  EXPECT_EQ(item.SerializeAsString(), Bytes({0x0A, 0x00}));
}

TEST(AssistantRichResponseProto, NumberEncodings) {
  dp::AIRichResponseMapMetadata map;
  map.set_centerlatitude(1.0);
  // 1.0 as a double, least significant byte first.
  EXPECT_EQ(map.SerializeAsString(), Bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

  dp::AIRichResponseDynamicMetadata dyn;
  dyn.set_version(300);
  dyn.set_loopcount(1);
  // 300 does not fit into seven bits and becomes AC 02, which is 0x2C + 2 * 128. The tags 10 and
  // 20 are fields 2 and 4.
  EXPECT_EQ(dyn.SerializeAsString(), Bytes({0x10, 0xAC, 0x02, 0x20, 0x01}));
}

TEST(AssistantRichResponseProto, UnlistedEnumNumberStaysUnknown) {
  const std::string wire = Bytes({0x08, 0x63});  // type 99 is not listed
  dp::AIRichResponseDynamicMetadata dyn;
  // Parsing succeeds although the value is unlisted. The field then counts as unset and the number
  // waits in the unknown fields to be written back.
  ASSERT_TRUE(dyn.ParseFromString(wire));
  EXPECT_FALSE(dyn.has_type());
  EXPECT_EQ(dyn.type(), dp::AIRichResponseDynamicMetadata::AI_RICH_RESPONSE_DYNAMIC_METADATA_TYPE_UNKNOWN);
  EXPECT_EQ(dyn.SerializeAsString(), wire);
}

}  // namespace
