// Receipts, presence and chat presence rows of the dispatch table.
#include <gtest/gtest.h>

#include "gateway/internal/channel/services/gateway/whatsapp/mapper/testing/fixture.h"
#include "pellix/types/events/events.h"

namespace tolm::gateway::channel::whatsapp::mapper {
namespace {

namespace pe = pellix::events;
using pellix::types::JID;

// Checks the mapping of receipts, presence and chat presence by comparing event names and whole
// JSON payloads, so a renamed, reordered or added field fails too. Each test builds an event,
// passes it to the harness's Map and then changes one field at a time to reach the next case. No
// device is passed, so no LID is translated here.
class ReceiptPresenceMapperTest : public testing::MapperTest {};

// The sender has device 9, which must be gone from the expected address. The time lies one
// nanosecond before the next second, so rounding instead of cutting would give 1700000001.
pe::Receipt MakeReceipt(std::string type, std::vector<std::string> ids) {
  pe::Receipt r;
  r.Chat = JID{"120363", 0, 0, 0, "g.us"};
  r.Sender = JID{"5511777", 0, 9, 0, "s.whatsapp.net"};
  r.MessageIDs = std::move(ids);
  r.Timestamp = base::Time::Unix(1700000000, 999999999);
  r.Type = std::move(type);
  return r;
}

TEST_F(ReceiptPresenceMapperTest, Receipts) {
  // The empty type takes the delivered path, and the empty id list must come out as [] rather than
  // null or a missing field.
  auto delivered = Map(MakeReceipt("", {}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].name, "channel.message_delivered");
  EXPECT_EQ(delivered[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"120363@g.us",)"
            R"("senderId":"5511777@s.whatsapp.net","messageIds":[],"timestamp":1700000000,"platform":"WHATSAPP",)"
            R"("ownerId":"owner-1"})");

  struct Case {
    std::string type;
    // Otherwise pasted unquoted into the expected JSON as the value of "self", so it must read
    // true or false.
    std::string self;  // empty: nothing produced
  } cases[] = {{"read", "false"},        {"played", "false"},  {"read-self", "true"},  {"played-self", ""},
               {"sender", ""},           {"retry", ""},        {"inactive", ""},       {"server-error", ""}};
  for (const auto& c : cases) {
    auto got = Map(MakeReceipt(c.type, {"A", "B"}));
    if (c.self.empty()) {
      EXPECT_TRUE(got.empty()) << c.type;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.type;
    EXPECT_EQ(got[0].name, "channel.message_seen");
    EXPECT_EQ(got[0].payload,
              R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"120363@g.us",)"
              R"("senderId":"5511777@s.whatsapp.net","messageIds":["A","B"],"timestamp":1700000000,"self":)" +
                  c.self + R"(,"platform":"WHATSAPP","ownerId":"owner-1"})")
        << c.type;
  }
}

TEST_F(ReceiptPresenceMapperTest, Presence) {
  pe::Presence p;
  p.From = JID{"5511777", 0, 3, 0, "s.whatsapp.net"};
  p.Unavailable = true;
  // LastSeen is still zero here, so the payload must have no "lastSeen" at all.
  auto noLastSeen = Map(p);
  ASSERT_EQ(noLastSeen.size(), 1u);
  EXPECT_EQ(noLastSeen[0].name, "channel.presence_updated");
  EXPECT_EQ(noLastSeen[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"5511777@s.whatsapp.net",)"
            R"("unavailable":true,"observedAt":"2024-03-09T16:05:07.123456789Z","ownerId":"owner-1"})");

  p.Unavailable = false;
  // The 5 nanoseconds are dropped: lastSeen is 1700000000.
  p.LastSeen = base::Time::Unix(1700000000, 5);
  EXPECT_EQ(Map(p)[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","remoteId":"5511777@s.whatsapp.net",)"
            R"("unavailable":false,"lastSeen":1700000000,"observedAt":"2024-03-09T16:05:07.123456789Z",)"
            R"("ownerId":"owner-1"})");

  // A default JID has an empty server, which mapPresence answers with no event.
  p.From = JID{};
  EXPECT_TRUE(Map(p).empty());
}

TEST_F(ReceiptPresenceMapperTest, ChatPresenceOnlyWithListedStates) {
  pe::ChatPresence cp;
  cp.Chat = JID{"120363", 0, 0, 0, "g.us"};
  cp.Sender = JID{"5511777", 0, 2, 0, "s.whatsapp.net"};
  cp.State = "composing";
  cp.Media = "audio";  // not looked at
  auto got = Map(cp);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "channel.chat_presence_updated");
  EXPECT_EQ(got[0].payload,
            R"({"channelId":"6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b","chatId":"120363@g.us",)"
            R"("senderId":"5511777@s.whatsapp.net","state":"composing","observedAt":"2024-03-09T16:05:07.123456789Z",)"
            R"("ownerId":"owner-1"})");
  cp.State = "paused";
  EXPECT_EQ(Map(cp).size(), 1u);
  // States are matched exactly: the upper-case form and a listed-looking word with a stray quote
  // are refused just like the empty one.
  for (const char* state : {"", "typing", "COMPOSING", "recording\""}) {
    cp.State = state;
    EXPECT_TRUE(Map(cp).empty()) << state;
  }
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp::mapper
