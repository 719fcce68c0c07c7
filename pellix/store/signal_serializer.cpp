#include "pellix/store/signal_serializer.h"

#include <boost/json.hpp>

#include <initializer_list>
#include <string>
#include <utility>

#include "pellix/store/signal_records.pb.h"
#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::store {
namespace {

namespace json = boost::json;
namespace pb = pellix::signalrecords;

// ---- Writing: compact JSON, keys in the order given. Every value is base64, a number, a flag or null, so nothing
// needs escaping.

using Member = std::pair<const char*, std::string>;

std::string Object(std::initializer_list<Member> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    out += value;
  }
  out += '}';
  return out;
}

template <class Items, class Fn>
std::string List(const Items& items, Fn&& fn) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += fn(item);
  }
  out += ']';
  return out;
}

std::string B64(bool present, const std::string& bytes) {
  return present ? "\"" + Base64Encode(AsBytes(bytes)) + "\"" : "null";
}
std::string Num(uint64_t n) { return std::to_string(n); }
std::string Flag(bool b) { return b ? "true" : "false"; }

std::string ChainJSON(const pb::SessionStructure::Chain& c) {
  return Object({
      {"SenderRatchetKeyPublic", B64(c.has_senderratchetkey(), c.senderratchetkey())},
      {"SenderRatchetKeyPrivate", B64(c.has_senderratchetkeyprivate(), c.senderratchetkeyprivate())},
      {"ChainKey", c.has_chainkey() ? Object({{"Key", B64(c.chainkey().has_key(), c.chainkey().key())},
                                              {"Index", Num(c.chainkey().index())}})
                                    : "null"},
      {"MessageKeys", List(c.messagekeys(),
                           [](const auto& k) {
                             return Object({{"CipherKey", B64(k.has_cipherkey(), k.cipherkey())},
                                            {"MacKey", B64(k.has_mackey(), k.mackey())},
                                            {"IV", B64(k.has_iv(), k.iv())},
                                            {"Index", Num(k.index())}});
                           })},
  });
}

std::string StateJSON(const pb::SessionStructure& s) {
  std::string pending_exchange = "null";
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    pending_exchange = Object({
        {"Sequence", Num(p.sequence())},
        {"LocalBaseKeyPublic", B64(p.has_localbasekey(), p.localbasekey())},
        {"LocalBaseKeyPrivate", B64(p.has_localbasekeyprivate(), p.localbasekeyprivate())},
        {"LocalRatchetKeyPublic", B64(p.has_localratchetkey(), p.localratchetkey())},
        {"LocalRatchetKeyPrivate", B64(p.has_localratchetkeyprivate(), p.localratchetkeyprivate())},
        {"LocalIdentityKeyPublic", B64(p.has_localidentitykey(), p.localidentitykey())},
        {"LocalIdentityKeyPrivate", B64(p.has_localidentitykeyprivate(), p.localidentitykeyprivate())},
    });
  }
  std::string pending_pre_key = "null";
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    pending_pre_key = Object({
        {"PreKeyID", p.has_prekeyid() ? Object({{"Value", Num(p.prekeyid())}, {"IsEmpty", "false"}}) : "null"},
        {"SignedPreKeyID", Num(static_cast<uint32_t>(p.signedprekeyid()))},
        {"BaseKey", B64(p.has_basekey(), p.basekey())},
    });
  }
  return Object({
      {"LocalIdentityPublic", B64(s.has_localidentitypublic(), s.localidentitypublic())},
      {"LocalRegistrationID", Num(s.localregistrationid())},
      {"NeedsRefresh", Flag(s.needsrefresh())},
      {"PendingKeyExchange", pending_exchange},
      {"PendingPreKey", pending_pre_key},
      {"PreviousCounter", Num(s.previouscounter())},
      {"ReceiverChains", List(s.receiverchains(), ChainJSON)},
      {"RemoteIdentityPublic", B64(s.has_remoteidentitypublic(), s.remoteidentitypublic())},
      {"RemoteRegistrationID", Num(s.remoteregistrationid())},
      {"RootKey", B64(s.has_rootkey(), s.rootkey())},
      {"SenderBaseKey", B64(s.has_alicebasekey(), s.alicebasekey())},
      {"SenderChain", s.has_senderchain() ? ChainJSON(s.senderchain()) : "null"},
      {"SessionVersion", Num(s.sessionversion())},
  });
}

// A sender message key is stored as its seed; its IV and cipher key are derived from it as the library does.
std::pair<std::string, std::string> SenderMessageKeyMaterial(const std::string& seed) {
  Bytes derived = hkdfutil::SHA256(AsBytes(seed), {}, AsBytes("WhisperGroup"), 48);
  return {std::string(derived.begin(), derived.begin() + 16), std::string(derived.begin() + 16, derived.end())};
}

std::string SenderKeyStateJSON(const pb::SenderKeyStateStructure& s) {
  const auto& signing = s.sendersigningkey();
  return Object({
      {"Keys", List(s.sendermessagekeys(),
                    [](const auto& k) {
                      auto [iv, cipher_key] = SenderMessageKeyMaterial(k.seed());
                      return Object({{"Iteration", Num(k.iteration())},
                                     {"IV", B64(true, iv)},
                                     {"CipherKey", B64(true, cipher_key)},
                                     {"Seed", B64(k.has_seed(), k.seed())}});
                    })},
      {"KeyID", Num(s.senderkeyid())},
      {"SenderChainKey", s.has_senderchainkey()
                             ? Object({{"Iteration", Num(s.senderchainkey().iteration())},
                                       {"ChainKey", B64(s.senderchainkey().has_seed(), s.senderchainkey().seed())}})
                             : "null"},
      {"SigningKeyPrivate", B64(signing.has_private_(), signing.private_())},
      {"SigningKeyPublic", B64(signing.has_public_(), signing.public_())},
  });
}

// ---- Reading: any key order, unknown keys ignored, a missing key or null leaves the field empty.

struct Reader {
  std::string error;

  const json::value* Get(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  const json::object* Obj(const json::object& o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) Fail(key, "an object");
    return v->if_object();
  }
  const json::array* Arr(const json::object& o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) Fail(key, "a list");
    return v->if_array();
  }
  template <class Set>
  void Bytes64(const json::object& o, std::string_view key, Set&& set) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(key, "a base64 text");
    auto bytes = Base64Decode(v->get_string());
    if (!bytes) return Fail(key, "a base64 text");
    set(ToString(*bytes));
  }
  template <class Set>
  void U32(const json::object& o, std::string_view key, Set&& set) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return;
    std::error_code ec;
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
  r.Bytes64(o, "SenderRatchetKeyPublic", [&](std::string b) { c.set_senderratchetkey(std::move(b)); });
  r.Bytes64(o, "SenderRatchetKeyPrivate", [&](std::string b) { c.set_senderratchetkeyprivate(std::move(b)); });
  if (const json::object* k = r.Obj(o, "ChainKey")) {
    auto* chain_key = c.mutable_chainkey();
    r.Bytes64(*k, "Key", [&](std::string b) { chain_key->set_key(std::move(b)); });
    r.U32(*k, "Index", [&](uint32_t n) { chain_key->set_index(n); });
  }
  r.Each(o, "MessageKeys", [&](const json::object& k) {
    auto* key = c.add_messagekeys();
    r.Bytes64(k, "CipherKey", [&](std::string b) { key->set_cipherkey(std::move(b)); });
    r.Bytes64(k, "MacKey", [&](std::string b) { key->set_mackey(std::move(b)); });
    r.Bytes64(k, "IV", [&](std::string b) { key->set_iv(std::move(b)); });
    r.U32(k, "Index", [&](uint32_t n) { key->set_index(n); });
  });
}

void ReadState(Reader& r, const json::object& o, pb::SessionStructure& s) {
  r.Bytes64(o, "LocalIdentityPublic", [&](std::string b) { s.set_localidentitypublic(std::move(b)); });
  r.U32(o, "LocalRegistrationID", [&](uint32_t n) { s.set_localregistrationid(n); });
  r.Bool(o, "NeedsRefresh", [&](bool b) { s.set_needsrefresh(b); });
  if (const json::object* p = r.Obj(o, "PendingKeyExchange")) {
    auto* x = s.mutable_pendingkeyexchange();
    r.U32(*p, "Sequence", [&](uint32_t n) { x->set_sequence(n); });
    r.Bytes64(*p, "LocalBaseKeyPublic", [&](std::string b) { x->set_localbasekey(std::move(b)); });
    r.Bytes64(*p, "LocalBaseKeyPrivate", [&](std::string b) { x->set_localbasekeyprivate(std::move(b)); });
    r.Bytes64(*p, "LocalRatchetKeyPublic", [&](std::string b) { x->set_localratchetkey(std::move(b)); });
    r.Bytes64(*p, "LocalRatchetKeyPrivate", [&](std::string b) { x->set_localratchetkeyprivate(std::move(b)); });
    r.Bytes64(*p, "LocalIdentityKeyPublic", [&](std::string b) { x->set_localidentitykey(std::move(b)); });
    r.Bytes64(*p, "LocalIdentityKeyPrivate", [&](std::string b) { x->set_localidentitykeyprivate(std::move(b)); });
  }
  if (const json::object* p = r.Obj(o, "PendingPreKey")) {
    auto* x = s.mutable_pendingprekey();
    if (const json::object* id = r.Obj(*p, "PreKeyID")) {
      bool empty = false;
      r.Bool(*id, "IsEmpty", [&](bool b) { empty = b; });
      if (!empty) r.U32(*id, "Value", [&](uint32_t n) { x->set_prekeyid(n); });
    }
    r.U32(*p, "SignedPreKeyID", [&](uint32_t n) { x->set_signedprekeyid(static_cast<int32_t>(n)); });
    r.Bytes64(*p, "BaseKey", [&](std::string b) { x->set_basekey(std::move(b)); });
  }
  r.U32(o, "PreviousCounter", [&](uint32_t n) { s.set_previouscounter(n); });
  r.Each(o, "ReceiverChains", [&](const json::object& c) { ReadChain(r, c, *s.add_receiverchains()); });
  r.Bytes64(o, "RemoteIdentityPublic", [&](std::string b) { s.set_remoteidentitypublic(std::move(b)); });
  r.U32(o, "RemoteRegistrationID", [&](uint32_t n) { s.set_remoteregistrationid(n); });
  r.Bytes64(o, "RootKey", [&](std::string b) { s.set_rootkey(std::move(b)); });
  r.Bytes64(o, "SenderBaseKey", [&](std::string b) { s.set_alicebasekey(std::move(b)); });
  if (const json::object* c = r.Obj(o, "SenderChain")) ReadChain(r, *c, *s.mutable_senderchain());
  r.U32(o, "SessionVersion", [&](uint32_t n) { s.set_sessionversion(n); });
}

void ReadSenderKeyState(Reader& r, const json::object& o, pb::SenderKeyStateStructure& s) {
  r.Each(o, "Keys", [&](const json::object& k) {
    auto* key = s.add_sendermessagekeys();
    r.U32(k, "Iteration", [&](uint32_t n) { key->set_iteration(n); });
    r.Bytes64(k, "Seed", [&](std::string b) { key->set_seed(std::move(b)); });
  });
  r.U32(o, "KeyID", [&](uint32_t n) { s.set_senderkeyid(n); });
  if (const json::object* c = r.Obj(o, "SenderChainKey")) {
    auto* chain = s.mutable_senderchainkey();
    r.U32(*c, "Iteration", [&](uint32_t n) { chain->set_iteration(n); });
    r.Bytes64(*c, "ChainKey", [&](std::string b) { chain->set_seed(std::move(b)); });
  }
  r.Bytes64(o, "SigningKeyPrivate", [&](std::string b) { s.mutable_sendersigningkey()->set_private_(std::move(b)); });
  r.Bytes64(o, "SigningKeyPublic", [&](std::string b) { s.mutable_sendersigningkey()->set_public_(std::move(b)); });
}

base::Result<json::object> ParseObject(ByteView text, std::string_view what) {
  std::error_code ec;
  json::value v = json::parse(AsText(text), ec);
  if (ec || !v.is_object()) {
    return base::Fail(base::Error::New("invalid " + std::string(what) + " record: not a JSON object"));
  }
  return std::move(v.get_object());
}

template <class Message>
base::Result<Bytes> Serialize(const Message& m) {
  std::string out;
  if (!m.SerializeToString(&out)) return base::Fail(base::Error::New("failed to serialize signal record"));
  return ToBytes(out);
}

Bytes Text(const std::string& s) { return ToBytes(s); }

}  // namespace

base::Result<Bytes> SignalSerializer::SessionToJSON(ByteView record) const {
  pb::RecordStructure r;
  if (!r.ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    return base::Fail(base::Error::New("invalid session record"));
  }
  return Text(Object({{"SessionState", StateJSON(r.currentsession())},
                      {"PreviousStates", List(r.previoussessions(), StateJSON)}}));
}

base::Result<Bytes> SignalSerializer::SessionFromJSON(ByteView text) const {
  auto o = ParseObject(text, "session");
  if (!o) return base::Fail(o.error());
  pb::RecordStructure r;
  Reader reader;
  if (const json::object* s = reader.Obj(*o, "SessionState")) ReadState(reader, *s, *r.mutable_currentsession());
  reader.Each(*o, "PreviousStates", [&](const json::object& s) { ReadState(reader, s, *r.add_previoussessions()); });
  if (!reader.error.empty()) return base::Fail(base::Error::New("invalid session record: " + reader.error));
  return Serialize(r);
}

base::Result<Bytes> SignalSerializer::SenderKeyToJSON(ByteView record) const {
  pb::SenderKeyRecordStructure r;
  if (!r.ParseFromArray(record.data(), static_cast<int>(record.size()))) {
    return base::Fail(base::Error::New("invalid sender key record"));
  }
  return Text(Object({{"SenderKeyStates", List(r.senderkeystates(), SenderKeyStateJSON)}}));
}

base::Result<Bytes> SignalSerializer::SenderKeyFromJSON(ByteView text) const {
  auto o = ParseObject(text, "sender key");
  if (!o) return base::Fail(o.error());
  pb::SenderKeyRecordStructure r;
  Reader reader;
  reader.Each(*o, "SenderKeyStates",
              [&](const json::object& s) { ReadSenderKeyState(reader, s, *r.add_senderkeystates()); });
  if (!reader.error.empty()) return base::Fail(base::Error::New("invalid sender key record: " + reader.error));
  return Serialize(r);
}

}  // namespace pellix::store
