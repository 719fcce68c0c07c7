/*
 * Writes a node tree as wire bytes behind a leading flag byte. Marshal drives one Encoder, whose
 * node and value writers call each other and append to a single buffer. List sizes and text
 * lengths go out before what they count, so they are worked out beforehand. Texts take the first
 * form that fits, from tokens through packed characters to raw bytes. On an error the partly
 * filled buffer is dropped with the encoder.
 */
#include <fmt/format.h>

#include "pellix/binary/codec.h"
#include "pellix/binary/token/token.h"
#include "pellix/binary/wire_tags.h"

namespace pellix::binary {

namespace {

class Encoder {
 public:
  // The flag byte is 0, so bit 0x02 is clear and Unpack treats what follows as uncompressed.
  Encoder() { out_.push_back(0); }

  base::Status WriteNode(const Node& n) {
    // This tag stands for an empty list: F8 00 is written, and attributes and content are ignored.
    if (n.Tag == "0") {
      out_.push_back(kListShort);
      out_.push_back(0);
      return base::Ok();
    }
    size_t attrs = 0;
    // The count must use the same test as the writing loop below, or the declared size would not
    // match the items that follow.
    for (const auto& [k, v] : n.Attrs) attrs += AttrPresent(v) ? 1 : 0;
    // An empty list of children still counts as content and is written as 00.
    bool has_content = !std::holds_alternative<std::monostate>(n.Content);
    if (auto s = WriteListStart(2 * attrs + 1 + (has_content ? 1 : 0)); !s) return s;
    WriteText(n.Tag);
    for (const auto& [k, v] : n.Attrs) {
      if (!AttrPresent(v)) continue;
      WriteText(k);
      if (auto s = WriteValue(v); !s) return s;
    }
    if (has_content) return WriteValue(n.Content);
    return base::Ok();
  }

  // Moves the buffer out, so it is the last call on an encoder.
  Bytes Take() { return std::move(out_); }

 private:
  // 257 becomes F9 01 01. Zero comes only from an empty child list, since a node has at least its
  // tag.
  base::Status WriteListStart(size_t size) {
    if (size == 0) {
      out_.push_back(kListEmpty);
    } else if (size < 256) {
      out_.push_back(kListShort);
      out_.push_back(static_cast<uint8_t>(size));
    } else if (size <= 0xFFFF) {
      out_.push_back(kListLong);
      out_.push_back(static_cast<uint8_t>(size >> 8));
      out_.push_back(static_cast<uint8_t>(size));
    } else {
      return base::Fail(base::Error::New(fmt::format("list too long: {}", size)));
    }
    return base::Ok();
  }

  base::Status WriteValue(const Value& v) {
    // The numbers follow the order of the alternatives in Value. Reordering that variant without
    // changing this switch would make std::get throw.
    switch (v.index()) {
      case 0: out_.push_back(kListEmpty); return base::Ok();
      case 1: return WriteText(std::get<std::string>(v));
      case 2: return WriteJID(std::get<types::JID>(v));
      case 3: return WriteText(std::to_string(std::get<int64_t>(v)));
      case 4: return WriteText(std::to_string(std::get<uint64_t>(v)));
      case 5: return WriteText(std::get<bool>(v) ? "true" : "false");
      // Bytes skip tokens and packing, so their length-prefixed form can be read back as bytes.
      case 6: {
        const auto& b = std::get<Bytes>(v);
        if (auto s = WriteByteLength(b.size()); !s) return s;
        out_.insert(out_.end(), b.begin(), b.end());
        return base::Ok();
      }
      case 7: {
        const auto& list = std::get<NodeList>(v);
        if (auto s = WriteListStart(list.size()); !s) return s;
        for (const auto& child : list) {
          if (auto s = WriteNode(child); !s) return s;
        }
        return base::Ok();
      }
    }
    return base::Fail(base::Error::WithCause(fmt::format("{}: {}", ErrInvalidType.Text(), KindName(v)), ErrInvalidType));
  }

  // Picks the smallest length form: 300 is FD 00 01 2C, while 2^20 needs FE 00 10 00 00.
  base::Status WriteByteLength(size_t n) {
    if (n < 256) {
      out_.push_back(kBinary8);
      out_.push_back(static_cast<uint8_t>(n));
    } else if (n < (1u << 20)) {
      out_.push_back(kBinary20);
      out_.push_back(static_cast<uint8_t>(n >> 16 & 0x0F));
      out_.push_back(static_cast<uint8_t>(n >> 8));
      out_.push_back(static_cast<uint8_t>(n));
    } else if (n < 2147483647u) {
      out_.push_back(kBinary32);
      for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(n >> shift));
    } else {
      return base::Fail(base::Error::New(fmt::format("length is too large: {}", n)));
    }
    return base::Ok();
  }

  base::Status WriteText(std::string_view s) {
    if (auto i = token::IndexOfSingleToken(s)) {
      out_.push_back(*i);
      return base::Ok();
    }
    if (auto d = token::IndexOfDoubleByteToken(s)) {
      out_.push_back(static_cast<uint8_t>(token::kDictionary0 + d->first));
      out_.push_back(d->second);
      return base::Ok();
    }
    if (s.size() <= kPackedMax) {
      // Digits fit both alphabets; testing this one first gives "123" the tag FF and leaves hex
      // for texts with letters.
      if (IsNibbleText(s)) return WritePacked(s, kNibble8);
      if (IsHexText(s)) return WritePacked(s, kHex8);
    }
    if (auto st = WriteByteLength(s.size()); !st) return st;
    out_.insert(out_.end(), s.begin(), s.end());
    return base::Ok();
  }

  // The caller must have checked s against the alphabet of tag. For "123" the count is (3 + 1) / 2
  // = 2, the odd flag makes it 82, and the bytes are 12 3F.
  base::Status WritePacked(std::string_view s, uint8_t tag) {
    out_.push_back(tag);
    uint8_t start = static_cast<uint8_t>((s.size() + 1) / 2);
    if (s.size() % 2 == 1) start |= 0x80;
    out_.push_back(start);
    auto code = [tag](char c) { return tag == kNibble8 ? NibbleCode(c) : HexCode(c); };
    size_t i = 0;
    // Writing the bound as i + 1 keeps it correct for an empty text, where size() - 1 would wrap
    // around.
    for (; i + 1 < s.size(); i += 2) out_.push_back(static_cast<uint8_t>(code(s[i]) << 4 | code(s[i + 1])));
    if (i < s.size()) out_.push_back(static_cast<uint8_t>(code(s[i]) << 4 | 15));
    return base::Ok();
  }

  base::Status WriteJID(const types::JID& j) {
    bool ad_user = (j.Server == types::DefaultUserServer || j.Server == types::HiddenUserServer) && j.Device != 0;
    // Hosted servers take the device form even for device 0, because only its agent byte names
    // them.
    bool hosted = j.Server == types::HostedServer || j.Server == types::HostedLIDServer;
    if (ad_user || hosted) {
      // The form has one byte for the device, so 300 is refused rather than cut short.
      if (j.Device > 0xFF) return base::Fail(base::Error::New(fmt::format("device number too large: {}", j.Device)));
      uint8_t agent = j.Server == types::HiddenUserServer ? types::LIDDomain
                      : j.Server == types::HostedServer   ? types::HostedDomain
                      : j.Server == types::HostedLIDServer ? types::HostedLIDDomain
                                                           : types::WhatsAppDomain;
      out_.push_back(kADJID);
      out_.push_back(agent);
      out_.push_back(static_cast<uint8_t>(j.Device));
      // The server is not written here; the reader restores it from the agent.
      return WriteText(j.User);
    }
    if (j.Server == types::MessengerServer) {
      out_.push_back(kFBJID);
      if (auto s = WriteText(j.User); !s) return s;
      // Two bytes, so this form holds devices above 255. The field order must match ReadDeviceJID.
      Write16(j.Device);
      return WriteText(j.Server);
    }
    if (j.Server == types::InteropServer) {
      out_.push_back(kInteropJID);
      if (auto s = WriteText(j.User); !s) return s;
      Write16(j.Device);
      Write16(j.Integrator);
      return WriteText(j.Server);
    }
    out_.push_back(kJIDPair);
    // An empty user is written as the empty value 00, where WriteText would give FF 00. With
    // s.whatsapp.net the result is FA 00 03.
    if (j.User.empty()) {
      out_.push_back(kListEmpty);
    } else if (auto s = WriteText(j.User); !s) {
      return s;
    }
    return WriteText(j.Server);
  }

  // High byte first, as ReadInt(2) expects.
  void Write16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }

  Bytes out_;
};

}  // namespace

base::Result<Bytes> Marshal(const Node& node) {
  Encoder enc;
  if (auto s = enc.WriteNode(node); !s) return base::Fail(s.error());
  return enc.Take();
}

}  // namespace pellix::binary
