/*
 * Converts session and sender key records between the engine's protobuf bytes and the JSON kept in
 * the store. To write, a record is parsed into a protobuf message and walked by functions that
 * append to one string through ObjectOut and List. To read, the text is parsed into an arena,
 * values are copied into a fresh message through one Reader, and Serialize turns that into bytes.
 * Reader remembers the first fault instead of stopping, so its error must be checked before the
 * message is used. Key names must match in both directions, since an unknown key is skipped
 * silently.
 */
#include "pellix/store/signal_serializer.h"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include <google/protobuf/arena.h>

#include "pellix/store/signal_records.pb.h"
#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::store {
namespace {

namespace json = boost::json;
namespace pb = pellix::signalrecords;

// ---- Writing: compact JSON, keys in the order given, appended to one text as it goes (a session is written on
// every send to every device). Every value is base64, a number, a flag or null, so nothing needs escaping.

// One object being written: Key() before each member's value, Close() after the last.
class ObjectOut {
 public:
  // The opening brace is written on construction, so an inner ObjectOut may be made only right
  // after the outer Key() it belongs to, and must be closed before the outer one goes on: both
  // append to the same string.
  explicit ObjectOut(std::string& out) : out_(out) { out_ += '{'; }
  ObjectOut(const ObjectOut&) = delete;
  ObjectOut& operator=(const ObjectOut&) = delete;

  // Returns the text so that the caller appends the value next. The first member gets no comma:
  // Key("A"), 1, Key("B"), 2 gives {"A":1,"B":2 until Close() adds the brace.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void B64(std::string_view key, bool present, const std::string& bytes) {
    std::string& out = Key(key);
    // Absent and empty differ: an absent field becomes null, a present but empty one becomes "",
    // and Bytes64 leaves the first unset while making the second present.
    if (!present) {
      out += "null";
      return;
    }
    out += '"';
    AppendBase64(out, AsBytes(bytes));
    out += '"';
  }
  void Num(std::string_view key, uint64_t n) {
    // The largest 64-bit value has 20 digits, so 24 places suffice and the error code of to_chars
    // needs no check. No terminator is written, hence the append by range.
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
    Key(key).append(digits, end);
  }
  void Flag(std::string_view key, bool b) { Key(key) += b ? "true" : "false"; }
  void Null(std::string_view key) { Key(key) += "null"; }
  void Close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// A list of items, each written by fn(out, item).
template <class Items, class Fn>
void List(std::string& out, const Items& items, Fn&& fn) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    fn(out, item);
  }
  out += ']';
}

void ChainJSON(std::string& out, const pb::SessionStructure::Chain& c) {
  ObjectOut o(out);
  o.B64("SenderRatchetKeyPublic", c.has_senderratchetkey(), c.senderratchetkey());
  o.B64("SenderRatchetKeyPrivate", c.has_senderratchetkeyprivate(), c.senderratchetkeyprivate());
  if (c.has_chainkey()) {
    ObjectOut k(o.Key("ChainKey"));
    k.B64("Key", c.chainkey().has_key(), c.chainkey().key());
    k.Num("Index", c.chainkey().index());
    k.Close();
  } else {
    o.Null("ChainKey");
  }
  List(o.Key("MessageKeys"), c.messagekeys(), [](std::string& list, const auto& key) {
    ObjectOut k(list);
    k.B64("CipherKey", key.has_cipherkey(), key.cipherkey());
    k.B64("MacKey", key.has_mackey(), key.mackey());
    k.B64("IV", key.has_iv(), key.iv());
    k.Num("Index", key.index());
    k.Close();
  });
  o.Close();
}

void StateJSON(std::string& out, const pb::SessionStructure& s) {
  ObjectOut o(out);
  o.B64("LocalIdentityPublic", s.has_localidentitypublic(), s.localidentitypublic());
  // Numbers and flags have no null form: an unset one is written as its default, 0 or false, and
  // is present after reading back.
  o.Num("LocalRegistrationID", s.localregistrationid());
  o.Flag("NeedsRefresh", s.needsrefresh());
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    ObjectOut x(o.Key("PendingKeyExchange"));
    x.Num("Sequence", p.sequence());
    x.B64("LocalBaseKeyPublic", p.has_localbasekey(), p.localbasekey());
    x.B64("LocalBaseKeyPrivate", p.has_localbasekeyprivate(), p.localbasekeyprivate());
    x.B64("LocalRatchetKeyPublic", p.has_localratchetkey(), p.localratchetkey());
    x.B64("LocalRatchetKeyPrivate", p.has_localratchetkeyprivate(), p.localratchetkeyprivate());
    x.B64("LocalIdentityKeyPublic", p.has_localidentitykey(), p.localidentitykey());
    x.B64("LocalIdentityKeyPrivate", p.has_localidentitykeyprivate(), p.localidentitykeyprivate());
    x.Close();
  } else {
    o.Null("PendingKeyExchange");
  }
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    ObjectOut x(o.Key("PendingPreKey"));
    if (p.has_prekeyid()) {
      ObjectOut id(x.Key("PreKeyID"));
      id.Num("Value", p.prekeyid());
      id.Flag("IsEmpty", false);
      id.Close();
    } else {
      x.Null("PreKeyID");
    }
    // The field is signed; going through uint32_t keeps a negative id within 32 bits. -1 is
    // written as 4294967295, which ReadState casts back to -1, whereas plain widening would give
    // 18446744073709551615 and U32 would refuse it.
    x.Num("SignedPreKeyID", static_cast<uint32_t>(p.signedprekeyid()));
    x.B64("BaseKey", p.has_basekey(), p.basekey());
    x.Close();
  } else {
    o.Null("PendingPreKey");
  }
  o.Num("PreviousCounter", s.previouscounter());
  List(o.Key("ReceiverChains"), s.receiverchains(), ChainJSON);
  o.B64("RemoteIdentityPublic", s.has_remoteidentitypublic(), s.remoteidentitypublic());
  o.Num("RemoteRegistrationID", s.remoteregistrationid());
  o.B64("RootKey", s.has_rootkey(), s.rootkey());
  o.B64("SenderBaseKey", s.has_alicebasekey(), s.alicebasekey());
  if (s.has_senderchain()) {
    ChainJSON(o.Key("SenderChain"), s.senderchain());
  } else {
    o.Null("SenderChain");
  }
  o.Num("SessionVersion", s.sessionversion());
  o.Close();
}

// A sender message key is stored as its seed; its IV and cipher key are derived from it as the library does.
std::pair<std::string, std::string> SenderMessageKeyMaterial(const std::string& seed) {
  // Of the 48 derived bytes the first 16 are the IV and the other 32 the cipher key. The label and
  // this split must match the library, or the stored keys would not be the ones it uses.
  Bytes derived = hkdfutil::SHA256(AsBytes(seed), {}, AsBytes("WhisperGroup"), 48);
  return {std::string(derived.begin(), derived.begin() + 16), std::string(derived.begin() + 16, derived.end())};
}

void SenderKeyStateJSON(std::string& out, const pb::SenderKeyStateStructure& s) {
  // With no signing key set, protobuf returns its default instance here, so both has_ checks below
  // are false and both keys are written as null.
  const auto& signing = s.sendersigningkey();
  ObjectOut o(out);
  List(o.Key("Keys"), s.sendermessagekeys(), [](std::string& list, const auto& k) {
    // Derived for the stored form only: ReadSenderKeyState takes the seed and the iteration and
    // ignores IV and CipherKey.
    auto [iv, cipher_key] = SenderMessageKeyMaterial(k.seed());
    ObjectOut key(list);
    key.Num("Iteration", k.iteration());
    key.B64("IV", true, iv);
    key.B64("CipherKey", true, cipher_key);
    key.B64("Seed", k.has_seed(), k.seed());
    key.Close();
  });
  o.Num("KeyID", s.senderkeyid());
  if (s.has_senderchainkey()) {
    ObjectOut c(o.Key("SenderChainKey"));
    c.Num("Iteration", s.senderchainkey().iteration());
    c.B64("ChainKey", s.senderchainkey().has_seed(), s.senderchainkey().seed());
    c.Close();
  } else {
    o.Null("SenderChainKey");
  }
  o.B64("SigningKeyPrivate", signing.has_private_(), signing.private_());
  o.B64("SigningKeyPublic", signing.has_public_(), signing.public_());
  o.Close();
}

// ---- Reading: any key order, unknown keys ignored, a missing key or null leaves the field empty.

struct Reader {
  // Holds the first failure, or is empty if there was none. Reading goes on after a failure, so
  // the message being filled may be incomplete whenever this is set.
  std::string error;

  const json::value* Get(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  const json::object* Obj(const json::object& o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return nullptr;
    // if_object returns null for the wrong type, so callers test one pointer for missing, null and
    // mistyped values alike, and only the last leaves an error.
    if (!v->is_object()) Fail(key, "an object");
    return v->if_object();
  }
  const json::array* Arr(const json::object& o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) Fail(key, "a list");
    return v->if_array();
  }
  // Decodes straight into the field that field() makes present (and returns), only when the key has a value.
  template <class Field>
  void Bytes64(const json::object& o, std::string_view key, Field&& field) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(key, "a base64 text");
    if (!Base64DecodeInto(v->get_string(), *field())) return Fail(key, "a base64 text");
  }
  template <class Set>
  void U32(const json::object& o, std::string_view key, Set&& set) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return;
    std::error_code ec;
    // The conversion checks the range: -1 and 4294967296 set ec instead of wrapping, and so does a
    // value that is not a number.
    auto n = v->to_number<uint32_t>(ec);
    if (ec) return Fail(key, "an unsigned 32-bit number");
    set(n);
  }
  template <class Set>
  void Bool(const json::object& o, std::string_view key, Set&& set) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return;
    if (!v->is_bool()) return Fail(key, "true or false");
    set(v->get_bool());
  }
  // Calls fn for each object of a list.
  template <class Fn>
  void Each(const json::object& o, std::string_view key, Fn&& fn) {
    const json::array* a = Arr(o, key);
    if (a == nullptr) return;
    // Items ahead of a wrong one have been passed to fn by then. A null item counts as wrong,
    // since the leniency for null covers members and not list items.
    for (const auto& item : *a) {
      if (!item.is_object()) return Fail(key, "a list of objects");
      fn(item.get_object());
    }
  }
  void Fail(std::string_view key, std::string_view want) {
    if (error.empty()) error = std::string(key) + " is not " + std::string(want);
  }
};

void ReadChain(Reader& r, const json::object& o, pb::SessionStructure::Chain& c) {
  r.Bytes64(o, "SenderRatchetKeyPublic", [&] { return c.mutable_senderratchetkey(); });
  r.Bytes64(o, "SenderRatchetKeyPrivate", [&] { return c.mutable_senderratchetkeyprivate(); });
  // An empty object {} still creates a chain key, with nothing set in it, while null or no key at
  // all leaves it absent.
  if (const json::object* k = r.Obj(o, "ChainKey")) {
    auto* chain_key = c.mutable_chainkey();
    r.Bytes64(*k, "Key", [&] { return chain_key->mutable_key(); });
    r.U32(*k, "Index", [&](uint32_t n) { chain_key->set_index(n); });
  }
  r.Each(o, "MessageKeys", [&](const json::object& k) {
    auto* key = c.add_messagekeys();
    r.Bytes64(k, "CipherKey", [&] { return key->mutable_cipherkey(); });
    r.Bytes64(k, "MacKey", [&] { return key->mutable_mackey(); });
    r.Bytes64(k, "IV", [&] { return key->mutable_iv(); });
    r.U32(k, "Index", [&](uint32_t n) { key->set_index(n); });
  });
}

void ReadState(Reader& r, const json::object& o, pb::SessionStructure& s) {
  r.Bytes64(o, "LocalIdentityPublic", [&] { return s.mutable_localidentitypublic(); });
  r.U32(o, "LocalRegistrationID", [&](uint32_t n) { s.set_localregistrationid(n); });
  r.Bool(o, "NeedsRefresh", [&](bool b) { s.set_needsrefresh(b); });
  if (const json::object* p = r.Obj(o, "PendingKeyExchange")) {
    auto* x = s.mutable_pendingkeyexchange();
    r.U32(*p, "Sequence", [&](uint32_t n) { x->set_sequence(n); });
    r.Bytes64(*p, "LocalBaseKeyPublic", [&] { return x->mutable_localbasekey(); });
    r.Bytes64(*p, "LocalBaseKeyPrivate", [&] { return x->mutable_localbasekeyprivate(); });
    r.Bytes64(*p, "LocalRatchetKeyPublic", [&] { return x->mutable_localratchetkey(); });
    r.Bytes64(*p, "LocalRatchetKeyPrivate", [&] { return x->mutable_localratchetkeyprivate(); });
    r.Bytes64(*p, "LocalIdentityKeyPublic", [&] { return x->mutable_localidentitykey(); });
    r.Bytes64(*p, "LocalIdentityKeyPrivate", [&] { return x->mutable_localidentitykeyprivate(); });
  }
  if (const json::object* p = r.Obj(o, "PendingPreKey")) {
    auto* x = s.mutable_pendingprekey();
    if (const json::object* id = r.Obj(*p, "PreKeyID")) {
      // A missing IsEmpty counts as false. It is looked up before Value whatever the order in the
      // text, and when true the id stays unset even if Value holds a number, while the pending
      // prekey itself remains.
      bool empty = false;
      r.Bool(*id, "IsEmpty", [&](bool b) { empty = b; });
      if (!empty) r.U32(*id, "Value", [&](uint32_t n) { x->set_prekeyid(n); });
    }
    r.U32(*p, "SignedPreKeyID", [&](uint32_t n) { x->set_signedprekeyid(static_cast<int32_t>(n)); });
    r.Bytes64(*p, "BaseKey", [&] { return x->mutable_basekey(); });
  }
  r.U32(o, "PreviousCounter", [&](uint32_t n) { s.set_previouscounter(n); });
  r.Each(o, "ReceiverChains", [&](const json::object& c) { ReadChain(r, c, *s.add_receiverchains()); });
  r.Bytes64(o, "RemoteIdentityPublic", [&] { return s.mutable_remoteidentitypublic(); });
  r.U32(o, "RemoteRegistrationID", [&](uint32_t n) { s.set_remoteregistrationid(n); });
  r.Bytes64(o, "RootKey", [&] { return s.mutable_rootkey(); });
  r.Bytes64(o, "SenderBaseKey", [&] { return s.mutable_alicebasekey(); });
  if (const json::object* c = r.Obj(o, "SenderChain")) ReadChain(r, *c, *s.mutable_senderchain());
  r.U32(o, "SessionVersion", [&](uint32_t n) { s.set_sessionversion(n); });
}

void ReadSenderKeyState(Reader& r, const json::object& o, pb::SenderKeyStateStructure& s) {
  r.Each(o, "Keys", [&](const json::object& k) {
    auto* key = s.add_sendermessagekeys();
    r.U32(k, "Iteration", [&](uint32_t n) { key->set_iteration(n); });
    r.Bytes64(k, "Seed", [&] { return key->mutable_seed(); });
  });
  r.U32(o, "KeyID", [&](uint32_t n) { s.set_senderkeyid(n); });
  if (const json::object* c = r.Obj(o, "SenderChainKey")) {
    auto* chain = s.mutable_senderchainkey();
    r.U32(*c, "Iteration", [&](uint32_t n) { chain->set_iteration(n); });
    r.Bytes64(*c, "ChainKey", [&] { return chain->mutable_seed(); });
  }
  // The signing key message is created inside the lambda, so it exists only if at least one half
  // has a value; creating it up front would leave an empty message in records without one.
  r.Bytes64(o, "SigningKeyPrivate", [&] { return s.mutable_sendersigningkey()->mutable_private_(); });
  r.Bytes64(o, "SigningKeyPublic", [&] { return s.mutable_sendersigningkey()->mutable_public_(); });
}

// Parsed into the caller's arena: a record's many small keys and texts then cost no allocation each.
base::Result<json::value> ParseObject(ByteView text, std::string_view what, json::monotonic_resource& arena) {
  std::error_code ec;
  // The parsed value keeps its storage in arena, so the arena must outlive the returned result.
  json::value v = json::parse(AsText(text), ec, &arena);
  // Broken JSON and well-formed JSON of another kind, such as a list, get the same message. Past
  // this check callers may use if_object() without testing for null.
  if (ec || !v.is_object()) {
    return base::Fail(base::Error::New("invalid " + std::string(what) + " record: not a JSON object"));
  }
  return v;
}

// Room for a typical session record's parse before the arena asks the heap for more.
constexpr size_t kArenaBytes = 16 * 1024;

// Written straight into the returned bytes (the records have no required fields, so nothing can be missing).
template <class Message>
base::Result<Bytes> Serialize(const Message& m) {
  // ByteSizeLong also caches the sizes of the nested messages, which the serializing call below
  // relies on, so it must run first and the message must not change in between.
  const size_t size = m.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) return base::Fail(base::Error::New("failed to serialize signal record"));
  Bytes out(size);
  m.SerializeWithCachedSizesToArray(out.data());
  return out;
}

// A record's messages and key texts are made in an arena that starts on the caller's stack: a session holds a few
// dozen of them and is converted on every send to every device.
class RecordArena {
 public:
  RecordArena() : arena_(Options(first_block_)) {}
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;

  template <class Message>
  Message* Make() {
    // The arena owns the message: it must not be deleted, and dies with this RecordArena.
    return google::protobuf::Arena::CreateMessage<Message>(&arena_);
  }

 private:
  static google::protobuf::ArenaOptions Options(std::array<char, 8 * 1024>& block) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block.data();
    options.initial_block_size = block.size();
    return options;
  }

  // Declared before arena_ because members are built in order and destroyed in reverse: the block
  // has to exist while the arena is constructed and until it is gone.
  alignas(std::max_align_t) std::array<char, 8 * 1024> first_block_;
  google::protobuf::Arena arena_;
};

}  // namespace

base::Result<Bytes> SignalSerializer::SessionToJSON(ByteView record) const {
  RecordArena arena;
  pb::RecordStructure& r = *arena.Make<pb::RecordStructure>();
  // ParseFromArray takes an int length, so the size is checked first; the short circuit keeps the
  // narrowing cast from seeing a larger one.
  if (record.size() > static_cast<size_t>(INT_MAX) ||
      !r.ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    return base::Fail(base::Error::New("invalid session record"));
  }
  std::string out;
  out.reserve(4096);
  ObjectOut o(out);
  // A record without a current session yields the default instance, so SessionState is written as
  // an object of nulls and zeros and not as null; reading it back gives a present session.
  StateJSON(o.Key("SessionState"), r.currentsession());
  List(o.Key("PreviousStates"), r.previoussessions(), StateJSON);
  o.Close();
  return ToBytes(out);
}

base::Result<Bytes> SignalSerializer::SessionFromJSON(ByteView text) const {
  // The order of these locals matters: the block must outlive the arena and the arena the parsed
  // value, and destruction runs in reverse.
  std::array<unsigned char, kArenaBytes> first_block;
  json::monotonic_resource arena(first_block.data(), first_block.size());
  auto parsed = ParseObject(text, "session", arena);
  if (!parsed) return base::Fail(parsed.error());
  const json::object* o = parsed->if_object();
  RecordArena records;
  pb::RecordStructure& r = *records.Make<pb::RecordStructure>();
  Reader reader;
  if (const json::object* s = reader.Obj(*o, "SessionState")) ReadState(reader, *s, *r.mutable_currentsession());
  reader.Each(*o, "PreviousStates", [&](const json::object& s) { ReadState(reader, s, *r.add_previoussessions()); });
  // Checked once after all reading, since a failure does not stop the readers; without it a partly
  // filled record would be returned as a success.
  if (!reader.error.empty()) return base::Fail(base::Error::New("invalid session record: " + reader.error));
  return Serialize(r);
}

base::Result<Bytes> SignalSerializer::SenderKeyToJSON(ByteView record) const {
  pb::SenderKeyRecordStructure r;
  if (!r.ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    return base::Fail(base::Error::New("invalid sender key record"));
  }
  std::string out;
  ObjectOut o(out);
  List(o.Key("SenderKeyStates"), r.senderkeystates(), SenderKeyStateJSON);
  o.Close();
  return ToBytes(out);
}

base::Result<Bytes> SignalSerializer::SenderKeyFromJSON(ByteView text) const {
  std::array<unsigned char, kArenaBytes> first_block;
  json::monotonic_resource arena(first_block.data(), first_block.size());
  auto parsed = ParseObject(text, "sender key", arena);
  if (!parsed) return base::Fail(parsed.error());
  const json::object* o = parsed->if_object();
  pb::SenderKeyRecordStructure r;
  Reader reader;
  // A missing or null list gives a record with no states, which is a success and serializes to no
  // bytes.
  reader.Each(*o, "SenderKeyStates",
              [&](const json::object& s) { ReadSenderKeyState(reader, s, *r.add_senderkeystates()); });
  if (!reader.error.empty()) return base::Fail(base::Error::New("invalid sender key record: " + reader.error));
  return Serialize(r);
}

}  // namespace pellix::store
