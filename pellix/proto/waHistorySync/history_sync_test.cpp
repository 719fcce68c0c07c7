/*
 * Pins the wire form of history sync chunks: one golden encoding, the errors for records that lack
 * a required field, and the defaults of unset fields. Incomplete input goes through Decode, whose
 * error names the path to the missing field.
 */
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using namespace WAWebProtobufsHistorySync;
using testing::ExpectGolden;
using testing::Unhex;

TEST(HistorySyncProto, PushNameChunkDecodes) {
  HistorySync chunk;
  chunk.set_synctype(HistorySync::PUSH_NAME);
  auto* name = chunk.add_pushnames();
  name->set_id("x");
  name->set_pushname("N");
  // 08 04 is field 1 holding PUSH_NAME; 3A 06 opens a six-byte record in field 7 with the id "x"
  // and the name "N".
  ExpectGolden(chunk, "08 04 3A 06 0A 01 78 12 01 4E");
  EXPECT_EQ(chunk.conversations_size(), 0);
}

TEST(HistorySyncProto, IncompleteRecordsFailTheWholeChunk) {
  struct Case {
    const char* hex;
    const char* missing;
  };
  // In the last row A2 01 is the tag of field 20, whose two-byte record 10 01 holds field 2 but no
  // userJID.
  const Case cases[] = {
      {"3A 06 0A 01 78 12 01 4E", "syncType"},
      {"08 00 12 00", "conversations[0].ID"},
      {"08 00 12 07 0A 01 63 12 02 0A 00", "conversations[0].messages[0].message.key"},
      {"08 00 12 08 0A 01 63 A2 01 02 10 01", "conversations[0].participant[0].userJID"},
  };
  for (const auto& c : cases) {
    HistorySync chunk;
    auto status = Decode(Unhex(c.hex), chunk);
    ASSERT_FALSE(status.has_value()) << c.hex;
    EXPECT_EQ(status.error().Text(),
              std::string("proto: cannot decode WAWebProtobufsHistorySync.HistorySync: required fields not set: ") +
                  c.missing);
  }
}

TEST(HistorySyncProto, UnsetFieldsReadTheirDefaults) {
  HistorySync chunk;
  EXPECT_EQ(chunk.aiwaitliststate(), HistorySync::IN_WAITLIST);
  EXPECT_EQ(chunk.progress(), 0u);
  EXPECT_EQ(Conversation().systemmessagetoinsert(), E2EE_MSG);  // no value 0
}

}  // namespace
}  // namespace pellix::proto
