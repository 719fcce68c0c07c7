/*
 * Turns a received frame payload into a node tree. Unpack comes first: it removes the flag byte
 * and inflates the rest if asked; Unmarshal then decodes those bytes with a one-shot Decoder.
 * Decoding is recursive, since a node reads values, a value may be a list and a list reads nodes,
 * all moving one shared cursor forward. Each failure is returned at once through every level, so
 * no partial tree gets out.
 */
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "pellix/binary/codec.h"
#include "pellix/binary/token/token.h"
#include "pellix/binary/wire_tags.h"

namespace pellix::binary {

namespace {

// The view is not owned and must outlive the decoder, but decoded texts and bytes are copies.
// Readers check the remaining length before they advance, so pos_ stays within the data.
class Decoder {
 public:
  explicit Decoder(ByteView data) : data_(data) {}

  // The list size covers the tag, two items per attribute and one item for content. Size 3 is thus
  // one attribute without content, and size 4 is one attribute with content.
  base::Result<Node> ReadNode() {
    if (++depth_ > kMaxNestingDepth) return base::Fail(base::Error::New("node nesting too deep"));
    // The guard gives the level back on every later return, so depth counts only the enclosing
    // nodes and not siblings in a list.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    auto list_tag = ReadByte();
    if (!list_tag) return base::Fail(list_tag.error());
    auto size = ReadListSize(*list_tag);
    if (!size) return base::Fail(size.error());
    auto tag = Read(true);
    if (!tag) return base::Fail(tag.error());
    Node node;
    // This must precede the loop below, where *size - 1 would wrap around for zero. It follows the
    // read of the tag, so F8 00 with nothing after it reports EOF instead.
    if (*size == 0) return base::Fail(ErrInvalidNode);
    auto* tag_text = std::get_if<std::string>(&*tag);
    if (tag_text == nullptr) return base::Fail(NotText("node tag", *tag));
    if (tag_text->empty()) return base::Fail(ErrInvalidNode);
    node.Tag = std::move(*tag_text);
    // Integer division drops the content item: (4 - 1) / 2 is 1.
    for (size_t i = 0; i < (*size - 1) / 2; ++i) {
      auto key = Read(true);
      if (!key) return base::Fail(key.error());
      auto* key_text = std::get_if<std::string>(&*key);
      if (key_text == nullptr) {
        return base::Fail(base::Error::WithCause(
            fmt::format("{} at position {} ({}): {}", ErrNonStringKey.Text(), pos_, KindName(*key), ValueDetail(*key)),
            ErrNonStringKey));
      }
      // Text mode turns length-prefixed bytes into a string, so attribute values do not come back
      // as Bytes.
      auto value = Read(true);
      if (!value) return base::Fail(value.error());
      // If a key occurs twice, the later value replaces the earlier one.
      node.Attrs.insert_or_assign(std::move(*key_text), std::move(*value));
    }
    if (*size % 2 == 0) {
      // Byte mode keeps length-prefixed content as Bytes; tokens and packed text still become
      // strings.
      auto content = Read(false);
      if (!content) return base::Fail(content.error());
      node.Content = std::move(*content);
    }
    return node;
  }

  size_t Remaining() const { return data_.size() - pos_; }

 private:
  base::Result<uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return base::Fail(ErrEOF);
    return data_[pos_++];
  }

  // Reads big-endian, so 01 2C gives 300. n may be at most 4, or the high bytes would be shifted
  // out.
  base::Result<uint32_t> ReadInt(int n) {
    if (Remaining() < static_cast<size_t>(n)) return base::Fail(ErrEOF);
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | data_[pos_++];
    return v;
  }

  // The tag byte has already been consumed. The empty tag has no size byte after it; the long form
  // has two.
  base::Result<size_t> ReadListSize(uint8_t tag) {
    switch (tag) {
      case kListEmpty: return size_t{0};
      case kListShort: return ReadInt(1);
      case kListLong: return ReadInt(2);
    }
    return base::Fail(base::Error::New(fmt::format("readListSize with unknown tag {} at position {}", tag, pos_)));
  }

  base::Result<NodeList> ReadList(uint8_t tag) {
    auto size = ReadListSize(tag);
    if (!size) return base::Fail(size.error());
    NodeList list;
    // Every node takes at least two bytes, so a count beyond that cannot be honest; never reserve on its word alone.
    list.reserve(std::min(*size, Remaining() / 2));
    // Each pass either consumes input or fails, so a count larger than the data ends in EOF.
    for (size_t i = 0; i < *size; ++i) {
      auto n = ReadNode();
      if (!n) return base::Fail(n.error());
      list.push_back(std::move(*n));
    }
    return list;
  }

  base::Result<Value> ReadBytes(size_t n, bool as_text) {
    // Comparing with what remains avoids pos_ + n, which could overflow for a huge declared
    // length.
    if (Remaining() < n) return base::Fail(ErrEOF);
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    if (as_text) return Value(std::string(reinterpret_cast<const char*>(p), n));
    return Value(Bytes(p, p + n));
  }

  // The first byte holds the byte count in its low seven bits and the odd flag in the top bit. 82
  // 12 3F gives codes 1, 2, 3, 15, and the odd flag drops the last, leaving "123".
  base::Result<std::string> ReadPacked(uint8_t tag) {
    auto start = ReadByte();
    if (!start) return base::Fail(start.error());
    size_t n = *start & 0x7F;
    bool odd = (*start & 0x80) != 0;
    // The pop_back at the end needs a non-empty string, so an odd flag without bytes is refused
    // here.
    if (odd && n == 0) return base::Fail(base::Error::New("packed text with odd flag and no bytes"));
    if (Remaining() < n) return base::Fail(ErrEOF);
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = data_[pos_++];
      // The high half comes first, matching the order in which the encoder packs characters.
      for (uint8_t code : {static_cast<uint8_t>(b >> 4), static_cast<uint8_t>(b & 0x0F)}) {
        auto c = Unpack(tag, code);
        if (!c) return base::Fail(c.error());
        out += *c;
      }
    }
    if (odd) out.pop_back();
    return out;
  }

  static base::Result<char> Unpack(uint8_t tag, uint8_t code) {
    if (tag == kHex8) return code < 10 ? static_cast<char>('0' + code) : static_cast<char>('A' + code - 10);
    if (code < 10) return static_cast<char>('0' + code);
    // Code 15 is the padding half. It has to decode to something so that the caller can drop it
    // afterwards, while 12 to 14 have no character and fail.
    switch (code) {
      case 10: return '-';
      case 11: return '.';
      case 15: return '\0';
    }
    return base::Fail(base::Error::New(fmt::format("unpackNibble with value {}", code)));
  }

  // For fields that must be text. The empty value 00 is refused too, unlike the empty packed text
  // FF 00.
  base::Result<std::string> ReadText(std::string_view what) {
    auto v = Read(true);
    if (!v) return base::Fail(v.error());
    if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
    return base::Fail(NotText(what, *v));
  }

  base::Error NotText(std::string_view what, const Value& v) const {
    return base::Error::New(fmt::format("expected text for {} at position {}, got {}", what, pos_, KindName(v)));
  }

  base::Result<Value> ReadJIDPair() {
    auto user = Read(true);
    if (!user) return base::Fail(user.error());
    types::JID jid;
    // The user may be the empty value, as in FA 00 03, and then stays an empty string; a list or
    // an address is an error.
    if (auto* s = std::get_if<std::string>(&*user)) {
      jid.User = std::move(*s);
    } else if (!std::holds_alternative<std::monostate>(*user)) {
      return base::Fail(NotText("JID user", *user));
    }
    auto server = Read(true);
    if (!server) return base::Fail(server.error());
    // A missing server gets its own sentinel, so that callers can recognise it with Is.
    if (std::holds_alternative<std::monostate>(*server)) return base::Fail(ErrInvalidJIDType);
    auto* s = std::get_if<std::string>(&*server);
    if (s == nullptr) return base::Fail(NotText("JID server", *server));
    jid.Server = std::move(*s);
    return Value(std::move(jid));
  }

  base::Result<Value> ReadADJID() {
    auto agent = ReadByte();
    if (!agent) return base::Fail(agent.error());
    auto device = ReadByte();
    if (!device) return base::Fail(device.error());
    auto user = ReadText("AD JID user");
    if (!user) return base::Fail(user.error());
    types::JID jid;
    jid.User = std::move(*user);
    jid.Device = *device;
    // Known domains are translated to a server name. Any other agent keeps the default server and
    // is stored in RawAgent, so agent 5 is not lost.
    switch (*agent) {
      case types::LIDDomain: jid.Server = std::string(types::HiddenUserServer); break;
      case types::HostedDomain: jid.Server = std::string(types::HostedServer); break;
      case types::HostedLIDDomain: jid.Server = std::string(types::HostedLIDServer); break;
      default:
        jid.Server = std::string(types::DefaultUserServer);
        jid.RawAgent = *agent;
    }
    return Value(std::move(jid));
  }

  base::Result<Value> ReadDeviceJID(bool interop) {
    auto user = ReadText(interop ? "interop JID user" : "Messenger JID user");
    if (!user) return base::Fail(user.error());
    auto device = ReadInt(2);
    if (!device) return base::Fail(device.error());
    types::JID jid;
    // Only the interop form has these two bytes, and they sit between device and server; skipping
    // them would make the server read start in the wrong place.
    if (interop) {
      auto integrator = ReadInt(2);
      if (!integrator) return base::Fail(integrator.error());
      jid.Integrator = static_cast<uint16_t>(*integrator);
    }
    // The empty value stands for the empty server here, which is as wrong as any other name.
    auto server_value = Read(true);
    if (!server_value) return base::Fail(server_value.error());
    std::string found;
    if (auto* text = std::get_if<std::string>(&*server_value)) {
      found = std::move(*text);
    } else if (!std::holds_alternative<std::monostate>(*server_value)) {
      return base::Fail(NotText("JID server", *server_value));
    }
    // The server is spelled out although the tag already implies it, so the two must agree.
    std::string_view want = interop ? types::InteropServer : types::MessengerServer;
    if (found != want) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: expected {}, got {}", ErrInvalidJIDType.Text(), base::Quote(want), base::Quote(found)),
          ErrInvalidJIDType));
    }
    jid.User = std::move(*user);
    jid.Device = static_cast<uint16_t>(*device);
    jid.Server = std::move(found);
    return Value(std::move(jid));
  }

  // Reads one value of whatever kind the next byte announces. as_text matters only for the
  // length-prefixed forms at the end of the switch.
  base::Result<Value> Read(bool as_text) {
    auto tag = ReadByte();
    if (!tag) return base::Fail(tag.error());
    uint8_t t = *tag;
    // This has to come before the token lookup, which would otherwise treat 0 as a single-token
    // slot.
    if (t == kListEmpty) return Value();
    if (t < token::kDictionary0 + token::kDictionaries) {
      base::Result<std::string_view> text = std::string_view();
      if (t < token::kDictionary0) {
        text = token::GetSingleToken(t);
      } else {
        auto index = ReadByte();
        if (!index) return base::Fail(index.error());
        // EC 0F becomes dictionary 236 - 236 = 0 and index 15, which is "false".
        text = token::GetDoubleToken(t - token::kDictionary0, *index);
      }
      // A slot whose text we do not know must not turn into a made-up tag or value.
      if (!text) {
        // The token error stays attached as the cause, so Is still finds it behind the added
        // position.
        return base::Fail(
            base::Error::WithCause(fmt::format("{} at position {}", text.error().Text(), pos_), text.error()));
      }
      return Value(std::string(*text));
    }
    switch (t) {
      case kInteropJID: return ReadDeviceJID(true);
      case kFBJID: return ReadDeviceJID(false);
      case kADJID: return ReadADJID();
      case kListShort:
      case kListLong: {
        auto list = ReadList(t);
        if (!list) return base::Fail(list.error());
        return Value(std::move(*list));
      }
      case kJIDPair: return ReadJIDPair();
      case kHex8:
      case kNibble8: {
        auto s = ReadPacked(t);
        if (!s) return base::Fail(s.error());
        return Value(std::move(*s));
      }
      case kBinary8:
      case kBinary20:
      case kBinary32: {
        // The 20-bit form takes three bytes, of which the top four bits are masked off below: 00
        // 01 2C is 300.
        auto n = ReadInt(t == kBinary8 ? 1 : t == kBinary20 ? 3 : 4);
        if (!n) return base::Fail(n.error());
        return ReadBytes(t == kBinary20 ? *n & 0xFFFFF : *n, as_text);
      }
    }
    // Bytes that belong to no token range and no known tag end here, for example F0, reported as
    // 240.
    return base::Fail(base::Error::WithCause(fmt::format("{} {} at position {}", ErrInvalidToken.Text(), t, pos_),
                                             ErrInvalidToken));
  }

  ByteView data_;
  // Bytes consumed so far. Error positions quote it, so they point just past the byte that caused
  // the failure.
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// The input starts at the list header, without the flag byte. Extra bytes after the node are
// reported next to it and do not fail the call, so the caller decides whether they matter.
base::Result<Decoded> Unmarshal(ByteView data) {
  Decoder dec(data);
  auto node = dec.ReadNode();
  if (!node) return base::Fail(node.error());
  Decoded out{std::move(*node), std::nullopt};
  if (dec.Remaining() > 0) {
    out.leftover = base::Error::New(fmt::format("{} leftover bytes after decoding", dec.Remaining()));
  }
  return out;
}

namespace {

// Shared by the header check and the inflate loop, so a stream cut short carries the same error
// wherever it ends.
const base::Error& ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

// The two-byte stream header: deflate, a window of at most 32 KiB, a valid check value and no preset dictionary.
base::Status CheckZlibHeader(ByteView stream) {
  if (stream.size() < 2) return base::Fail(ErrUnexpectedEOF);
  const unsigned cmf = stream[0], flg = stream[1];
  // For 78 01 the low half 8 means deflate, the high half 7 a 32 KiB window, and 0x7801 is 31 *
  // 991.
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return base::Fail(base::Error::New("zlib: invalid header"));
  }
  if ((flg & 0x20) != 0) return base::Fail(base::Error::New("zlib: invalid dictionary"));
  return base::Ok();
}

}  // namespace

base::Result<Bytes> Unpack(ByteView payload) {
  if (payload.empty()) return base::Fail(base::Error::New("empty frame payload"));
  ByteView rest = payload.subspan(1);
  if ((payload[0] & 0x02) == 0) return Bytes(rest.begin(), rest.end());
  // The check only looks at the header. All of rest still goes to inflate, which expects those two
  // bytes itself.
  if (auto header = CheckZlibHeader(rest); !header) {
    return base::Fail(base::Error::Wrap("failed to create zlib reader", header.error()));
  }
  z_stream zs{};
  // From here on, every return must call inflateEnd first, or zlib's state leaks.
  if (inflateInit(&zs) != Z_OK) return base::Fail(base::Error::New("failed to create zlib reader: out of memory"));
  zs.next_in = const_cast<uint8_t*>(rest.data());
  zs.avail_in = static_cast<uInt>(rest.size());
  Bytes out;
  uint8_t chunk[16384];
  int rc = Z_OK;
  // zlib reports the end of the stream only after its checksum matched, so data that failed the
  // check is never returned.
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string_view why = zs.msg != nullptr ? zs.msg : "";
      inflateEnd(&zs);
      // Read failures come back as they are: a stream cut short, a wrong check value, or corrupt deflate data.
      if (rc == Z_BUF_ERROR) return base::Fail(ErrUnexpectedEOF);
      if (why == "incorrect data check") return base::Fail(base::Error::New("zlib: invalid checksum"));
      return base::Fail(base::Error::New(fmt::format("zlib: {}", why.empty() ? "invalid data" : why)));
    }
    size_t got = sizeof chunk - zs.avail_out;
    // A compressed frame may not expand without bound: a few kilobytes could otherwise claim gigabytes.
    if (out.size() + got > kMaxInflatedSize) {
      inflateEnd(&zs);
      return base::Fail(base::Error::New(fmt::format("decompressed frame exceeds {} bytes", kMaxInflatedSize)));
    }
    out.insert(out.end(), chunk, chunk + got);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace pellix::binary
