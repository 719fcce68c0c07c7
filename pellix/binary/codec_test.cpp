/*
 * Pins the wire format to exact bytes, in both directions, and checks the token tables that the
 * format depends on. Small helpers encode a value inside an "iq" node and cut off the known
 * header, so that a table of cases need only state the bytes of the value itself. Marshal's output
 * starts with a flag byte that Unmarshal does not take, so round trips skip one byte and
 * hand-written input begins at the list header. Error cases compare the full text, including the
 * position, and then the sentinel behind it. The later tests cover decompression and its size cap,
 * the encoder's limits and the refusal of placeholder tokens.
 */
#include "pellix/binary/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "pellix/binary/token/token.h"

namespace pellix::binary {
namespace {

using types::JID;

// The result is unwrapped without a check, so this suits only literals that are valid hex.
Bytes H(std::string_view hex) { return FromHex(hex).value(); }

// A failed encoding is recorded as a test failure and yields an empty string, so callers must cope
// with a result shorter than the header they expect.
std::string Enc(const Node& n) {
  auto b = Marshal(n);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Text());
  return b ? Hex(*b) : "";
}

// The encoding of a node whose single attribute "v" holds `value`: 00 F8 03 19 <"v"> <value>.
std::string AttrValueBytes(Value value) {
  // The list size is 3: one for the tag and two for the attribute's key and value.
  Node n{"iq", {{"v", std::move(value)}}, {}};
  std::string hex = Enc(n);
  EXPECT_EQ(hex.substr(0, 10), "00f8031951");  // header, tag iq, key "v"
  // substr with an offset past the end throws, so a short result from a failed encoding becomes an
  // empty string instead.
  return hex.size() < 10 ? "" : hex.substr(10);
}

// The encoding of `value` as the content of a node "iq": 00 F8 02 19 <value>.
std::string ContentBytes(Value value) {
  // A size of 2 is the tag plus the content; an even size is what tells the decoder that content
  // follows.
  std::string hex = Enc(Node{"iq", {}, std::move(value)});
  EXPECT_EQ(hex.substr(0, 8), "00f80219");
  return hex.size() < 8 ? "" : hex.substr(8);
}

TEST(Codec, GoldenNodes) {
  EXPECT_EQ(Enc(Node{"iq", {}, {}}), "00f80119");
  // "type" is token 04 and "get" is token 29, so the whole attribute takes two bytes.
  EXPECT_EQ(Enc(Node{"iq", {{"type", std::string("get")}}, {}}), "00f803190429");
  // The tag "0" is special to the encoder: it writes an empty short list and drops the attribute
  // given here.
  EXPECT_EQ(Enc(Node{"0", {{"type", std::string("get")}}, {}}), "00f800");
  // Nothing and the empty text count as absent attributes.
  EXPECT_EQ(Enc(Node{"iq", {{"a", Value()}, {"b", std::string()}}, {}}), "00f80119");
  // An empty list of children is written as the empty form.
  EXPECT_EQ(Enc(Node{"iq", {}, NodeList{}}), "00f8021900");
}

TEST(Codec, GoldenTexts) {
  // In "ff82123f" the byte 82 is the odd flag 0x80 plus a count of 2, and the last F is padding
  // after the 3. "-1.5" gives A1 B5 because '-' is code 10 and '.' is code 11. "1A" does not fit
  // that alphabet and moves to hex (FB), while lowercase "a1" fits neither and is written raw
  // (FC).
  struct Case {
    Value value;
    std::string hex;
  } cases[] = {
      {std::string(""), "ff00"},
      {std::string("123"), "ff82123f"},
      {std::string("-1.5"), "ff02a1b5"},
      {std::string("1A"), "fb011a"},
      {std::string("a1"), "fc026131"},
      {std::string("1a2"), "fc03316132"},
      {false, "ec0f"},
      {true, "9b"},
      {int64_t{-12}, "ff82a12f"},
      {uint64_t{7}, "e3"},  // "7" is single-byte token 227
      {std::string("read-self"), "ec00"},
      {std::string("1710"), "ef07"},
  };
  // Numbers and booleans are encoded through their text, so -12 is packed like a string and true
  // becomes a token.
  for (const auto& c : cases) EXPECT_EQ(ContentBytes(c.value), c.hex) << ValueText(c.value);
  // 128 digits are over the packing limit, so they are written raw with the length byte 0x80 even
  // though each one is packable.
  std::string digits(128, '5');
  EXPECT_EQ(ContentBytes(digits), "fc80" + Hex(AsBytes(digits)));
  // The empty text read back in text mode.
  EXPECT_EQ(std::get<std::string>(Unmarshal(H("f8031951ff00")).value().node.Attrs.at("v")), "");
}

TEST(Codec, ByteStringPrefixes) {
  // The first four bytes are the flag, F8, 02 and the tag; what follows is the length tag with
  // one, three or four length bytes, depending on n.
  auto prefix = [](size_t n) {
    auto b = Marshal(Node{"iq", {}, Bytes(n, 0xAA)}).value();
    return Hex(ByteView(b).subspan(4, n < 256 ? 2 : n < (1u << 20) ? 4 : 5));
  };
  EXPECT_EQ(prefix(5), "fc05");
  EXPECT_EQ(prefix(300), "fd00012c");
  // 1048576 is 2^20, the first length that no longer fits the 20-bit form.
  EXPECT_EQ(prefix(1048576), "fe00100000");
}

TEST(Codec, LongAttributeList) {
  Node n{"iq", {}, {}};
  // Counting from 1000 gives distinct keys, so none of the 128 entries is lost to a duplicate.
  for (int i = 0; i < 128; ++i) n.Attrs.emplace("k" + std::to_string(1000 + i), std::string("x"));
  // The size is 2 * 128 + 1 = 257, or 0x0101, which is past the one-byte list form and forces F9.
  EXPECT_EQ(Enc(n).substr(0, 8), "00f90101");
  auto back = Unmarshal(ByteView(Marshal(n).value()).subspan(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->node.Attrs.size(), 128u);
}

TEST(Codec, GoldenJIDs) {
  // The server and device choose the form. A user on s.whatsapp.net with device 2 gets F7, agent
  // 00, device 02, and with device 0 the shorter pair FA. A hosted address keeps F7 even for
  // device 0. The interop case writes device 0001, integrator 0002 and then its server as raw
  // text, since "interop" has no token.
  struct Case {
    JID jid;
    std::string hex;
  } cases[] = {
      {JID{"123", 0, 2, 0, "s.whatsapp.net"}, "f70002ff82123f"},
      {JID{"123", 0, 0, 0, "s.whatsapp.net"}, "faff82123f03"},
      {JID{"123", 0, 0, 0, "g.us"}, "faff82123f1c"},
      {JID{"", 0, 0, 0, "s.whatsapp.net"}, "fa0003"},
      {JID{"123", 0, 3, 0, "lid"}, "f70103ff82123f"},
      {JID{"123", 0, 0, 0, "hosted"}, "f78000ff82123f"},
      {JID{"123", 0, 1, 0, "msgr"}, "f6ff82123f0001cc"},
      {JID{"123", 0, 1, 2, "interop"}, "f5ff82123f00010002fc07696e7465726f70"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttrValueBytes(c.jid), c.hex) << c.jid.String();
    // The same bytes are decoded again, so each form is also checked to give back an equal
    // address.
    auto back = Unmarshal(H("f80319" "51" + c.hex));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(std::get<JID>(back->node.Attrs.at("v")), c.jid);
  }
}

TEST(Codec, DecodesAgentsOfTheDeviceForm) {
  // Agent 5 names no known domain, so it is kept as RawAgent on the default server. The encoder
  // derives the agent from the server alone, which is why this case starts from hand-written
  // bytes.
  auto node = Unmarshal(H("f80319" "51" "f70502ff82123f")).value().node;
  EXPECT_EQ(std::get<JID>(node.Attrs.at("v")), (JID{"123", 5, 2, 0, "s.whatsapp.net"}));
  // Agent 1 selects the server "lid" and is used up by that, leaving RawAgent at 0.
  node = Unmarshal(H("f80319" "51" "f70102ff82123f")).value().node;
  EXPECT_EQ(std::get<JID>(node.Attrs.at("v")), (JID{"123", 0, 2, 0, "lid"}));
  // 83 means three bytes with the odd flag: six codes are read and the last is dropped, leaving
  // five digits.
  node = Unmarshal(H("f80319" "51" "ff8312345f")).value().node;
  EXPECT_EQ(std::get<std::string>(node.Attrs.at("v")), "12345");
}

TEST(Codec, RoundTripsEveryKind) {
  Node n{"message",
         {{"to", JID{"123", 0, 0, 0, "s.whatsapp.net"}}, {"id", std::string("ABCDEF0123")}, {"t", int64_t{1700000000}}},
         NodeList{Node{"enc", {{"v", std::string("2")}, {"type", std::string("pkmsg")}}, Bytes{1, 2, 3}},
                  Node{"ping", {}, {}}, Node{"body", {}, std::string("hello world")}}};
  auto b = Marshal(n).value();
  auto back = Unmarshal(ByteView(b).subspan(1)).value();
  EXPECT_FALSE(back.leftover.has_value());
  const Node& d = back.node;
  EXPECT_EQ(d.Tag, "message");
  // The wire carries no integer type, so an int64_t attribute returns as its decimal text.
  EXPECT_EQ(std::get<std::string>(d.Attrs.at("t")), "1700000000");
  ASSERT_EQ(d.GetChildren().size(), 3u);
  EXPECT_EQ(std::get<Bytes>(d.GetChildren()[0].Content), (Bytes{1, 2, 3}));
  // Byte strings read in byte mode: the text content comes back as bytes.
  EXPECT_EQ(std::get<Bytes>(d.GetChildren()[2].Content), ToBytes("hello world"));
  // The trees differ in the value types of "t" and of the body content, so they are compared by
  // their printed form, which is the same for both.
  EXPECT_EQ(d.String(), n.String());
}

TEST(Codec, DecodeErrors) {
  // An empty text marks input that decodes but leaves bytes over. Positions count the bytes
  // consumed so far, so for "f802f0" the bad tag at offset 2 is reported at position 3. "0019"
  // reads its tag before the size of zero is rejected, and in "f8031951ff01c0" the high half of C0
  // is the unassigned code 12.
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {"01", "readListSize with unknown tag 1 at position 1"},
      {"0019", "invalid node"},
      {"f80119f0", ""},
      {"f802f0", "invalid token with tag 240 at position 3"},
      {"f8031951f0", "invalid token with tag 240 at position 5"},
      {"f80319", "EOF"},
      {"f80219fc05ab", "EOF"},
      {"f8031951ff01c0", "unpackNibble with value 12"},
      {"f8031951fa0000", "invalid JID type"},
      {"f8031951f6ff82123f0001fc0178", "invalid JID type: expected \"msgr\", got \"x\""},
      // A Messenger or interop address whose server is the empty value.
      {"f8031951f6fc0178000100", "invalid JID type: expected \"msgr\", got \"\""},
      {"f8031951f5fc01780001000200", "invalid JID type: expected \"interop\", got \"\""},
      {"f8031951f5fc017800010002fc0178", "invalid JID type: expected \"interop\", got \"x\""},
      {"f80319fa0003ff00", "non-string key at position 6 (types.JID): {User: RawAgent:0 Device:0 Integrator:0 "
                           "Server:s.whatsapp.net}"},
      {"f80219", "EOF"},
      {"f802fa0003", "expected text for node tag at position 5, got types.JID"},
      {"f8031951ff80", "packed text with odd flag and no bytes"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(H(c.hex));
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value() && r->leftover) << c.hex;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().Text(), c.text) << c.hex;
  }
  // One list item is the tag alone, so decoding ends after 19 and the two bytes AA BB remain; the
  // node is still delivered.
  auto leftover = Unmarshal(H("f80119aabb"));
  ASSERT_TRUE(leftover.has_value());
  EXPECT_EQ(leftover->node.Tag, "iq");
  ASSERT_TRUE(leftover->leftover.has_value());
  EXPECT_EQ(leftover->leftover->Text(), "2 leftover bytes after decoding");
  // The formatted text must not hide the sentinel, because callers tell errors apart with Is.
  EXPECT_TRUE(Unmarshal(H("f80219f0")).error().Is(ErrInvalidToken));
  EXPECT_TRUE(Unmarshal(H("f80319")).error().Is(ErrEOF));
  EXPECT_TRUE(Unmarshal(H("f8031951f6fc0178000100")).error().Is(ErrInvalidJIDType));
}

// Slots whose service text is not known here hold placeholders; such a slot must never stand for a text.
TEST(Codec, PlaceholderSlotsAreNeverTokens) {
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {"f80219ec08", "unknown token: double-byte dictionary 0 index 8 at position 5"},     // content
      {"f80186", "unknown token: single-byte index 134 at position 3"},                  // tag
      {"f8031904ef08", "unknown token: double-byte dictionary 3 index 8 at position 6"},   // attribute value
      {"f80319eeff29", "unknown token: double-byte dictionary 2 index 255 at position 5"},  // attribute key
      {"f80319" "51" "fa86" "03", "unknown token: single-byte index 134 at position 6"},   // JID user
  };
  // Byte 86 is single-token slot 134, and EC to EF select dictionaries 0 to 3 with an index byte
  // after them. The position therefore lies past the index byte for a double token.
  for (const auto& c : cases) {
    auto r = Unmarshal(H(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex << " gave " << r->node.String();
    EXPECT_EQ(r.error().Text(), c.text) << c.hex;
    // The decoder adds a position to the token error, and the original cause must survive that
    // wrapping.
    EXPECT_TRUE(r.error().Is(token::ErrUnknownToken)) << c.hex;
  }
  // A text that happens to equal a placeholder is written out literally and reads back as itself.
  for (const std::string& text : {token::SingleByteTokens()[134], token::DoubleByteTokens()[0][8],
                                  token::DoubleByteTokens()[3][255]}) {
    // Without this the loop could pass on texts that are ordinary tokens and so prove nothing
    // about placeholders.
    ASSERT_TRUE(token::IsPlaceholder(text)) << text;
    EXPECT_EQ(AttrValueBytes(text), fmt::format("fc{:02x}", text.size()) + Hex(AsBytes(text)));
    // A tag is written by the same text routine but checked by stricter rules on reading, so it
    // gets its own round trip.
    auto tagged = Marshal(Node{text, {}, {}}).value();
    EXPECT_EQ(Unmarshal(ByteView(tagged).subspan(1)).value().node.Tag, text);
  }
}

TEST(Codec, NestingDepthIsBounded) {
  // 100 nested nodes, each "f8 02 19 f8 01" followed by the next: a content list of one child.
  std::string hex;
  // The input is well formed to the end, so depth is the only reason left for it to be refused.
  for (int i = 0; i < 100; ++i) hex += "f80219f801";
  hex += "f80119";
  auto r = Unmarshal(H(hex));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "node nesting too deep");
}

TEST(Codec, DeclaredLengthsBeyondTheDataFailWithoutAllocating) {
  // The length claims 4294967295 bytes with none left; it is compared with the remaining input
  // before a buffer is made.
  EXPECT_TRUE(Unmarshal(H("f80219feffffffff")).error().Is(ErrEOF));
  // The list claims 65535 nodes with no data, so nothing is reserved and the first child already
  // fails.
  EXPECT_TRUE(Unmarshal(H("f80219f9ffff")).error().Is(ErrEOF));
}

Bytes Deflate(ByteView in) {
  // compressBound gives the worst case; compress then overwrites n with the size really used, and
  // the buffer is cut to that.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
  out.resize(n);
  return out;
}

TEST(Codec, UnpackHonoursTheCompressionFlag) {
  Bytes node = H("f80119");
  // Only bit 0x02 asks for inflation, so 0x06 with its extra bit must behave the same.
  for (uint8_t flag : {0x02, 0x06}) {
    Bytes payload{flag};
    auto z = Deflate(node);
    payload.insert(payload.end(), z.begin(), z.end());
    EXPECT_EQ(Unpack(payload).value(), node);
  }
  // Bit 0x02 is clear in 01, so the rest is copied as it stands.
  EXPECT_EQ(Unpack(H("01f80119")).value(), node);
  EXPECT_FALSE(Unpack({}).has_value());
  EXPECT_FALSE(Unpack(H("02deadbeef")).has_value());
}

// A zlib stream written by hand: header 78 01, one final stored block holding F8 01 19, Adler-32 03 06 01 13.
constexpr std::string_view kStoredStream = "7801" "010300fcff" "f80119" "03060113";

TEST(Codec, UnpackOpenAndReadErrors) {
  // The header is two bytes whose 16-bit value must divide by 31. 0x7801 is 31 * 991 and passes,
  // while 0x7800 does not. 0x881C and 0x78BB also divide by 31, so they can only be refused for
  // the window size and the dictionary bit. The last case differs from the good stream in the
  // final checksum byte alone.
  struct Case {
    std::string hex;
    std::string text;  // empty: the node F8 01 19 comes out
  } cases[] = {
      {"02" + std::string(kStoredStream), ""},
      {"06" + std::string(kStoredStream), ""},
      // Opening the reader reads and checks the two header bytes.
      {"02", "failed to create zlib reader: unexpected EOF"},
      {"0278", "failed to create zlib reader: unexpected EOF"},
      {"02deadbeef", "failed to create zlib reader: zlib: invalid header"},
      {"027800", "failed to create zlib reader: zlib: invalid header"},     // check value wrong
      {"02881c", "failed to create zlib reader: zlib: invalid header"},     // window above 32 KiB
      {"0278bb00000000", "failed to create zlib reader: zlib: invalid dictionary"},
      // Reading failures come back unwrapped.
      {"027801", "unexpected EOF"},
      {"027801010300fcfff80119", "unexpected EOF"},
      {"027801010300fcfff8011903060114", "zlib: invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = Unpack(H(c.hex));
    if (c.text.empty()) {
      ASSERT_TRUE(r.has_value()) << c.hex << ": " << r.error().Text();
      EXPECT_EQ(Hex(*r), "f80119");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().Text(), c.text) << c.hex;
  }
}

TEST(Codec, DecompressionIsCapped) {
  // One byte over the cap is the smallest output that must fail, and zeros keep the compressed
  // form small.
  Bytes big(kMaxInflatedSize + 1, 0);
  Bytes payload{0x02};
  auto z = Deflate(big);
  payload.insert(payload.end(), z.begin(), z.end());
  auto r = Unpack(payload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "decompressed frame exceeds 33554432 bytes");
}

TEST(Codec, EncodingErrors) {
  Node n{"iq", {}, {}};
  // 32768 attributes need a list size of 65537, just past the two-byte limit of 65535; one
  // attribute fewer would fit.
  for (int i = 0; i < 0x8000; ++i) n.Attrs.emplace(std::to_string(i) + "k", std::string("x"));
  EXPECT_FALSE(Marshal(n).has_value());
  // The device form has a single byte for the device, so 300 must be an error and not be cut to
  // 44.
  EXPECT_FALSE(Marshal(Node{"iq", {{"v", JID{"1", 0, 300, 0, "s.whatsapp.net"}}}, {}}).has_value());
}

TEST(Tokens, TablesKeepTheirInvariants) {
  auto tables = token::ParseTables(token::BuiltInData());
  ASSERT_TRUE(tables.has_value()) << tables.error().Text();
  const auto& single = token::SingleByteTokens();
  // Bytes 0 to 235 are single tokens and 236 (EC) is the first dictionary tag, so another entry
  // would collide with it.
  ASSERT_EQ(single.size(), 236u);
  // Byte 0 is the empty value on the wire, so slot 0 must not carry a text.
  EXPECT_EQ(single[0], "");
  EXPECT_EQ(single[3], "s.whatsapp.net");
  EXPECT_EQ(single[13], "broadcast");
  EXPECT_EQ(single[28], "g.us");
  EXPECT_EQ(single[118], "lid");
  EXPECT_EQ(single[139], "mmg.whatsapp.net");
  EXPECT_EQ(single[204], "msgr");
  EXPECT_EQ(single[155], "true");
  EXPECT_EQ(single[235], "screen_height");
  const auto& dicts = token::DoubleByteTokens();
  size_t total = 0;
  for (const auto& d : dicts) total += d.size();
  EXPECT_EQ(total, 1024u);
  EXPECT_EQ(dicts[0][15], "false");
  EXPECT_EQ(dicts[3][7], "1710");
  // The encoder tries single tokens first, so a text listed in both tables would have a
  // double-byte form that is never written.
  for (const auto& d : dicts) {
    for (const auto& s : d) EXPECT_FALSE(token::IndexOfSingleToken(s).has_value()) << s;
  }
  EXPECT_EQ(token::IndexOfSingleToken("iq"), uint8_t{25});
  EXPECT_EQ(token::IndexOfDoubleByteToken("false"), (std::pair<uint8_t, uint8_t>{0, 15}));
  // Because the empty text has no token, the encoder writes it as FF 00 and it stays distinct from
  // the empty value 00.
  EXPECT_FALSE(token::IndexOfSingleToken("").has_value());
  // Malformed data is refused.
  EXPECT_FALSE(token::ParseTables("[single]\na\n").has_value());
}

TEST(Tokens, EveryPlaceholderSlotIsRefusedBothWays) {
  int single = 0, dbl = 0;
  // Slot 0 is left out: it holds the empty text and stands for the empty value, not a token.
  for (int i = 1; i < 236; ++i) {
    const std::string& text = token::SingleByteTokens()[i];
    auto got = token::GetSingleToken(static_cast<uint8_t>(i));
    ASSERT_EQ(got.has_value(), !token::IsPlaceholder(text)) << i;
    if (got) {
      EXPECT_EQ(*got, text);
      continue;
    }
    ++single;
    EXPECT_TRUE(got.error().Is(token::ErrUnknownToken));
    // Lookup by text must fail too, or the encoder would write a byte that its own decoder
    // refuses.
    EXPECT_FALSE(token::IndexOfSingleToken(text).has_value()) << text;
  }
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 256; ++i) {
      const std::string& text = token::DoubleByteTokens()[d][i];
      auto got = token::GetDoubleToken(d, i);
      ASSERT_EQ(got.has_value(), !token::IsPlaceholder(text)) << d << " " << i;
      if (got) continue;
      ++dbl;
      EXPECT_EQ(got.error().Text(), fmt::format("unknown token: double-byte dictionary {} index {}", d, i));
      EXPECT_FALSE(token::IndexOfDoubleByteToken(text).has_value()) << text;
    }
  }
  // The counts pin how many slots are unknown: 991 of 1024 double-byte entries leave 33 known.
  // Filling in a slot means changing these numbers as well.
  EXPECT_EQ(single, 1);
  EXPECT_EQ(dbl, 991);
  EXPECT_EQ(token::GetSingleToken(134).error().Text(), "unknown token: single-byte index 134");
}

TEST(Tokens, DoubleTokenBounds) {
  EXPECT_EQ(token::GetDoubleToken(0, 1).value(), "active");
  // The decoder passes a dictionary derived from the tag and an index of one byte, so these bounds
  // matter to direct callers.
  EXPECT_EQ(token::GetDoubleToken(4, 2).error().Text(), "index out of double byte token bounds 4-2");
  EXPECT_EQ(token::GetDoubleToken(1, 256).error().Text(), "index out of double byte token index 1 bounds 256");
}

}  // namespace
}  // namespace pellix::binary
