// Message ids against SHA-256 values computed outside the project, their shape when generated, and the padding.
#include <gtest/gtest.h>

#include <regex>

#include "pellix/send/message_id.h"
#include "pellix/send/padding.h"

namespace pellix::send {
namespace {

// Bytes counting up from 0, a fixed stand for the random input; values would wrap after 255.
Bytes Sequence(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Both calls share time and random bytes, so the differing ids show that the user part enters the
// hash. The empty user covers the branch that also drops the server.
TEST(MessageID, HashOfTimeUserAndRandom) {
  EXPECT_EQ(MessageIDFrom(1700000000, "15550001", Sequence(16)), "3EB07E7EC664618925A8DF");
  EXPECT_EQ(MessageIDFrom(1700000000, "", Sequence(16)), "3EB0548FCCCE1A4485214D");
}

TEST(MessageID, GeneratedIDsHaveTheirShapeAndDiffer) {
  const std::regex shape("^3EB0[0-9A-F]{18}$");
  const auto own = types::JID{"15550001", 0, 3, 0, "s.whatsapp.net"};
  const auto a = GenerateMessageID(own);
  const auto b = GenerateMessageID(std::nullopt);
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  // The calls may fall into the same second with the same user, so it is the random bytes that
  // must make the ids differ.
  EXPECT_NE(a, GenerateMessageID(own));
}

TEST(MessageID, FacebookForm) {
  // 1700000000123 shifted left by 22 is 7130316800515899392; adding 0x2DBEEF, which is 2997999,
  // gives the expected number.
  EXPECT_EQ(FacebookMessageIDFrom(1700000000123, Bytes{0xde, 0xad, 0xbe, 0xef}), 7130316800518897391);
  EXPECT_GT(GenerateFacebookMessageID(), 0);
}

// The low four bits of the draw give the count, and zero is replaced by 15, so padding is never
// empty. The high bits are ignored: 0xF7 gives 7, and 0x10 gives 15 just as 0x00 does.
TEST(Padding, CountFromTheLowFourBits) {
  struct Case {
    uint8_t draw;
    size_t count;
  };
  for (const auto& c : {Case{0x00, 15}, Case{0x10, 15}, Case{0x01, 1}, Case{0xf7, 7}, Case{0x0f, 15}}) {
    const Bytes padded = padMessageWith(ToBytes("ab"), c.draw);
    Bytes want = ToBytes("ab");
    // Every padding byte holds the count itself.
    want.insert(want.end(), c.count, static_cast<uint8_t>(c.count));
    EXPECT_EQ(padded, want) << int(c.draw);
  }
  for (int i = 0; i < 64; ++i) {
    const Bytes p = padMessage({});
    // Must hold before back() is called, which is undefined on an empty buffer.
    ASSERT_FALSE(p.empty());
    EXPECT_GE(p.back(), 1);
    EXPECT_LE(p.back(), 15);
    // The message was empty, so the result is nothing but padding and its length equals the count
    // stored in its last byte.
    EXPECT_EQ(p.size(), p.back());
  }
}

}  // namespace
}  // namespace pellix::send
