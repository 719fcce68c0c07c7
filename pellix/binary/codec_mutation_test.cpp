// Corrupted frames must only ever produce errors. Run under AddressSanitizer and UndefinedBehaviorSanitizer this is
// the codec's memory-safety check; in a normal build it still checks that nothing throws or hangs.
#include <gtest/gtest.h>

#include <random>

#include "pellix/binary/codec.h"

namespace pellix::binary {
namespace {

using types::JID;

std::vector<Bytes> Seeds() {
  // The samples spread over the wire forms: pair, device, Messenger and interop addresses, packed
  // digits and packed hex, nested lists, and 300 raw bytes, which need the three-byte length
  // because they exceed 255.
  std::vector<Node> nodes = {
      Node{"iq", {{"id", std::string("12.34-5")}, {"type", std::string("result")}, {"from", JID{"", 0, 0, 0, "s.whatsapp.net"}}},
           NodeList{Node{"count", {{"value", std::string("50")}}, {}}}},
      Node{"message",
           {{"from", JID{"123", 0, 7, 0, "s.whatsapp.net"}}, {"t", std::string("1700000000")}, {"id", std::string("3EB0ABCDEF")}},
           NodeList{Node{"enc", {{"v", std::string("2")}, {"type", std::string("pkmsg")}}, Bytes(300, 0x5A)},
                    Node{"participants", {}, NodeList{Node{"to", {{"jid", JID{"9", 0, 1, 0, "lid"}}}, {}}}}}},
      Node{"notification", {{"from", JID{"1", 0, 2, 0, "msgr"}}, {"x", JID{"1", 0, 2, 3, "interop"}}}, std::string("DEADBEEF")},
      Node{"stream:error", {{"code", std::string("515")}}, NodeList{Node{"conflict", {{"type", std::string("replaced")}}, {}}}},
  };
  std::vector<Bytes> out;
  for (const auto& n : nodes) {
    Bytes b = Marshal(n).value();
    // Marshal puts a flag byte first, while Unmarshal expects the list header first, so byte 0 is
    // dropped.
    out.emplace_back(b.begin() + 1, b.end());
  }
  return out;
}

TEST(CodecMutation, HundredThousandCorruptedFramesNeverCrash) {
  // The fixed seed makes each run produce the same frames, so a failing iteration can be replayed.
  std::mt19937 rng(12345);
  auto seeds = Seeds();
  size_t decoded = 0, failed = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes frame = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Truncating at offset 0 empties the frame, and rng() % frame.size() would then divide by
    // zero, so editing stops there.
    for (int e = 0; e < edits && !frame.empty(); ++e) {
      size_t at = rng() % frame.size();
      switch (rng() % 4) {
        case 0: frame[at] = static_cast<uint8_t>(rng()); break;                // overwrite
        case 1: frame.resize(at); break;                                        // truncate
        case 2: frame.insert(frame.begin() + at, static_cast<uint8_t>(rng())); break;  // insert
        case 3: frame[at] = static_cast<uint8_t>(236 + rng() % 20); break;      // tag bytes
      }
    }
    auto r = Unmarshal(frame);
    if (r) {
      // Rendering the node exercises the decoded result as well, not just the act of decoding.
      ++decoded;
      (void)r->node.String();
    } else {
      ++failed;
    }
    // Flag values 0 to 3 set bit 0x02 about half the time, so the mutated frames reach both the
    // plain copy and the zlib path of Unpack.
    Bytes payload{static_cast<uint8_t>(rng() % 4)};
    payload.insert(payload.end(), frame.begin(), frame.end());
    (void)Unpack(payload);
  }
  EXPECT_EQ(decoded + failed, 100000u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace pellix::binary
