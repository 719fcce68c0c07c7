/*
 * Cuts an encoded message down to the fields named in a table and turns the rest into a short
 * authentication code inside a node. The embedded JSON becomes a tree of entries, and extraction
 * walks the raw bytes alongside that tree, calling itself for nested records. getReportingToken
 * starts the walk at the root of the table, and getMessageReportingToken derives the key and signs
 * the outcome. Because the walk works on wire bytes and not on a parsed message, the digest
 * depends on the exact encoding passed in, which therefore has to be the one that is sent.
 */
#include "pellix/send/reporting_token.h"

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "pellix/msgsecret/message_secrets.h"
#include "pellix/util/hashutil/hashutil.h"

namespace pellix::send {

namespace {

// Field numbers of Message and, per field, what of its nested record is kept ("m": a nested Message).
constexpr std::string_view kReportingFields = R"json([{"f":1},{"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},{"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},{"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},{"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},{"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},{"f":37,"s":[{"f":1,"m":true}]},{"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":53,"s":[{"f":1,"m":true}]},{"f":55,"s":[{"f":1,"m":true}]},{"f":58,"s":[{"f":1,"m":true}]},{"f":59,"s":[{"f":1,"m":true}]},{"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":74,"s":[{"f":1,"m":true}]},{"f":87,"s":[{"f":1,"m":true}]},{"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},{"f":92,"s":[{"f":1,"m":true}]},{"f":93,"s":[{"f":1,"m":true}]},{"f":94,"s":[{"f":1,"m":true}]}])json";

// Recurses through "s" to build the tree. A missing "f" or a value of the wrong kind throws, while
// a missing "m" or "s" leaves the defaults of false and no subfields.
std::vector<reportingField> parseList(const boost::json::array& arr) {
  std::vector<reportingField> out;
  for (const auto& v : arr) {
    const auto& o = v.as_object();
    reportingField f;
    f.FieldNumber = static_cast<int>(o.at("f").as_int64());
    if (const auto* m = o.if_contains("m")) f.IsMessage = m->as_bool();
    if (const auto* s = o.if_contains("s")) f.Subfields = parseList(s->as_array());
    out.push_back(std::move(f));
  }
  return out;
}

// A varint at pos (at most 10 bytes); false when truncated or overlong.
bool readVarint(ByteView data, size_t& pos, uint64_t& value) {
  // Groups of seven bits arrive lowest first: ac 02 gives 0x2c + (2 << 7) = 44 + 256 = 300. On
  // failure pos has already moved, so a caller must stop and not read on from there.
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return false;
    const uint8_t b = data[pos++];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The reverse of readVarint: 300 is written as ac 02. The cast keeps the low eight bits, of which
// the top one is the continuation mark.
void appendVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The bytes include the field's own tag, so joining the entries gives a well-formed record again;
// num is held separately for the sort.
struct KeptField {
  uint64_t num;
  Bytes bytes;
};

}  // namespace

const std::vector<reportingField>& getReportingFields() {
  // Initialised on first use, once even with several threads, and alive until the program ends, so
  // callers may hold on to the reference.
  static const std::vector<reportingField> fields = [] {
    boost::json::error_code ec;
    auto v = boost::json::parse(kReportingFields, ec);
    if (ec || !v.is_array()) throw std::logic_error("reporting field table does not parse");
    return parseList(v.as_array());
  }();
  return fields;
}

Bytes extractReportingTokenContent(ByteView data, const std::vector<reportingField>& list) {
  std::vector<KeptField> kept;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t start = pos;
    uint64_t tag = 0;
    // A tag cut off at the end stops the walk but keeps the fields read before it.
    if (!readVarint(data, pos, tag)) break;
    const uint64_t num = tag >> 3;
    const int wire = static_cast<int>(tag & 7);
    const reportingField* entry = nullptr;
    for (const auto& f : list) {
      if (static_cast<uint64_t>(f.FieldNumber) == num) {
        entry = &f;
        break;
      }
    }
    uint64_t len = 0;
    switch (wire) {
      case 0: {
        uint64_t ignored = 0;
        if (!readVarint(data, pos, ignored)) goto done;
        break;
      }
      case 1:
        // pos never passes data.size(), so this subtraction cannot wrap around.
        if (data.size() - pos < 8) goto done;
        pos += 8;
        break;
      case 5:
        if (data.size() - pos < 4) goto done;
        pos += 4;
        break;
      case 2:
        // The length is compared with what remains instead of adding it to pos, since a huge len
        // could overflow the sum and slip through.
        if (!readVarint(data, pos, len) || len > data.size() - pos) goto done;
        pos += len;
        break;
      default:
        // Group markers and undefined wire types discard this whole level, including fields
        // already kept. An enclosing call then sees an empty result and leaves the nested field
        // out.
        return {};
    }
    // Checked only after the switch, because an unlisted field must still be stepped over to reach
    // the next tag.
    if (entry == nullptr) continue;
    if (wire != 2) {
      kept.push_back({num, Bytes(data.begin() + start, data.begin() + pos)});
      continue;
    }
    if (!entry->Subfields.empty() || entry->IsMessage) {
      // pos already stands behind the payload, so the payload starts at pos - len.
      auto inner = extractReportingTokenContent(data.subspan(pos - len, len), entry->Subfields);
      // A nested record with nothing kept disappears entirely, tag included, instead of staying as
      // an empty field.
      if (inner.empty()) continue;
      Bytes field;
      appendVarint(field, tag);
      // The length is written anew since the record has usually shrunk: in the extended text test
      // case 26 bytes (1a) become 13 (0d).
      appendVarint(field, inner.size());
      field.insert(field.end(), inner.begin(), inner.end());
      kept.push_back({num, std::move(field)});
    } else {
      kept.push_back({num, Bytes(data.begin() + start, data.begin() + pos)});
    }
  }
done:
  // Sorting makes the result independent of the order the encoder chose. It has to be stable so
  // that repeated fields with one number keep their order on the wire.
  std::stable_sort(kept.begin(), kept.end(), [](const KeptField& a, const KeptField& b) { return a.num < b.num; });
  Bytes out;
  for (const auto& k : kept) out.insert(out.end(), k.bytes.begin(), k.bytes.end());
  return out;
}

Bytes getReportingToken(ByteView msgProtobuf) { return extractReportingTokenContent(msgProtobuf, getReportingFields()); }

binary::Node getMessageReportingToken(ByteView msgProtobuf, const WAWebProtobufsE2E::Message& msg,
                                      const types::JID& senderJID, const types::JID& remoteJID,
                                      const std::string& messageID) {
  const auto& secret = msg.messagecontextinfo().messagesecret();
  // SendMessage puts a secret into the message before sending when a token is wanted. Chat,
  // message id and sender go into the derivation along with it, so the caller has to pass the
  // identities the message is really sent with.
  const Bytes key =
      generateMsgSecretKey(EncSecretReportToken, remoteJID, messageID, senderJID, AsBytes(secret)).key;
  const auto mac = hashutil::HMACSHA256(key, getReportingToken(msgProtobuf));
  // Only the first 16 of the 32 bytes of HMAC-SHA256 are sent.
  return binary::Node{"reporting", {},
                      binary::NodeList{binary::Node{"reporting_token", {{"v", std::string("2")}},
                                                    Bytes(mac.begin(), mac.begin() + 16)}}};
}

}  // namespace pellix::send
