/*
 * Plays one linked device against the Signal library, with its state in a SQLite file of its own.
 * New opens the store and saves an identity, after which sessions, sender keys and one-time keys
 * are read and changed through device_. The sending methods pad, encrypt and wrap the result in
 * nodes; Deliver takes the reverse path through Decrypt, picks up sender keys on the way and
 * records the outcome. Methods that touch Signal state lock mu_ for themselves, so those built on
 * them, such as Message and RetryReceipt, call them without holding it.
 */
#include "testkit/pellix/fake_device.h"

#include <signal/protocol.h>

#include <ctime>

#include "pellix/binary/attr_utility.h"
#include "pellix/proto/proto_util.h"
#include "pellix/store/signal_store.h"
#include "pellix/types/servers.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "testkit/pellix/placeholder_account.h"
#include "testkit/pellix/transport_parts.h"

namespace testkit {

using pellix::Bytes;
using pellix::ByteView;
using pellix::binary::Node;
using pellix::binary::NodeList;
using pellix::types::JID;
namespace keys = pellix::keys;
namespace signal = pellix::signal;

namespace {

Bytes Key(const keys::Key32& k) { return Bytes(k.begin(), k.end()); }

// Big-endian, low 24 bits: 0x010203 becomes 01 02 03, and higher bits are dropped.
Bytes ThreeBytes(uint32_t id) {
  return {static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

Node KeyNode(std::string tag, const keys::PreKey& k) {
  NodeList children{Node{"id", {}, ThreeBytes(k.KeyID)}, Node{"value", {}, Key(k.Pub)}};
  // The same shape serves both kinds of pre-key; a key without a signature simply has two
  // children.
  if (k.Signature) children.push_back(Node{"signature", {}, Bytes(k.Signature->begin(), k.Signature->end())});
  return Node{std::move(tag), {}, std::move(children)};
}

std::string Now() { return std::to_string(std::time(nullptr)); }

}  // namespace

base::Status ApplyFixedKeys(pellix::sqlstore::Container& container, pellix::store::Device& device, const JID& jid,
                            const FixedKeys& k) {
  device.IdentityKey = k.identity;
  device.SignedPreKey = k.signed_pre_key;
  device.RegistrationID = k.registration_id;
  device.UpdateIdentity([&](pellix::store::DeviceIdentity& id) {
    id.ID = jid;
    // An account the device already has is kept; the placeholder fills in only when there is none.
    if (!id.Account) id.Account = testkit::PlaceholderAccount("fake device");
  });
  auto ctx = base::Context::Background();
  if (auto s = device.Save(ctx); !s) return s;
  if (k.one_time) {
    // The row takes the private half alone. It is written directly because the key is given by the
    // test, not generated by the store.
    auto r = container.db().Exec(ctx, "INSERT INTO pellix_pre_keys (jid, key_id, key, uploaded) VALUES (?, ?, ?, ?)",
                                 jid.String(), int64_t{k.one_time->KeyID}, Key(k.one_time->Priv), true);
    if (!r) return base::Fail(r.error());
  }
  return base::Ok();
}

signal::PreKeyBundle BundleOf(const pellix::store::Device& device, int32_t device_id,
                              const std::optional<keys::PreKey>& one_time) {
  signal::PreKeyBundle b;
  b.RegistrationID = device.RegistrationID;
  b.DeviceID = device_id;
  // Copies the id and public half into a new key, so the private half does not travel in the
  // bundle.
  if (one_time) {
    keys::PreKey pub;
    pub.Pub = one_time->Pub;
    pub.KeyID = one_time->KeyID;
    b.PreKey = pub;
  }
  b.SignedPreKeyID = device.SignedPreKey.KeyID;
  b.SignedPreKeyPublic = device.SignedPreKey.Pub;
  b.SignedPreKeySignature = device.SignedPreKey.Signature.value_or(keys::Signature64{});
  b.IdentityKey = device.IdentityKey.Pub;
  return b;
}

// The count is never 0, so Unpad finds a count in the last byte even for an empty plaintext. A
// draw of 0x23 appends 03 03 03; 0x40 has zero low bits and appends fifteen bytes of 0f.
Bytes Pad(ByteView plaintext, uint8_t draw) {
  uint8_t n = draw & 0x0f;
  if (n == 0) n = 15;
  Bytes out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

// The last byte n gives the count, and the last n bytes must all equal it: 41 02 02 gives 41,
// while 41 01 02 is an error. Counts above 15 pass too if the bytes agree, and n equal to the
// whole size gives an empty plaintext.
base::Result<Bytes> Unpad(ByteView padded) {
  if (padded.empty()) return base::Fail(base::Error::New("plaintext is empty"));
  const uint8_t n = padded.back();
  bool ok = n >= 1 && n <= padded.size();
  // With n larger than the input the start index wraps around, but `ok` is then already false and
  // nothing is read.
  for (size_t i = padded.size() - n; ok && i < padded.size(); ++i) ok = padded[i] == n;
  if (!ok) return base::Fail(base::Error::New("plaintext doesn't have expected padding"));
  return Bytes(padded.begin(), padded.end() - n);
}

// signal_ is built from options_, not from the moved-from parameter; this relies on options_ being
// declared before signal_ in the class.
FakeDevice::FakeDevice(JID jid, Options options)
    : jid_(std::move(jid)),
      options_(std::move(options)),
      signal_(options_.random ? signal::Context(options_.random) : signal::Context()) {}

// The device is let go before its container closes, and both before dir_, a member destroyed after
// this body, goes away. container_ is null when Open failed early.
FakeDevice::~FakeDevice() {
  device_.reset();
  if (container_) (void)container_->Close();
}

// The constructor cannot report an error, so the steps that can fail are in Open; a device that
// fails there is destroyed and the caller gets the error.
base::Result<std::shared_ptr<FakeDevice>> FakeDevice::New(JID jid, Options options) {
  std::shared_ptr<FakeDevice> d(new FakeDevice(std::move(jid), std::move(options)));
  if (auto s = d->Open(); !s) return base::Fail(s.error());
  return d;
}

// The order matters: the schema is brought up to date before the device is saved into it, and the
// device needs its JID before Save.
base::Status FakeDevice::Open() {
  auto db = base::sqlite::Database::Open(dir_.File("device.db"),
                                         base::sqlite::Options{.journal_mode = "WAL",
                                                               .busy_timeout = std::chrono::milliseconds(5000),
                                                               .foreign_keys = true,
                                                               .begin_mode = base::sqlite::BeginMode::kImmediate});
  if (!db) return base::Fail(db.error());
  auto container = pellix::sqlstore::Container::NewWithDB(*db, "sqlite3", nullptr);
  if (!container) return base::Fail(container.error());
  container_ = *container;
  if (auto s = container_->Upgrade(ctx_); !s) return s;
  device_ = container_->NewDevice();
  // Fixed keys replace those NewDevice supplied; without them the device keeps its own and just
  // gets its JID and account.
  if (options_.keys) return ApplyFixedKeys(*container_, *device_, jid_, *options_.keys);
  device_->UpdateIdentity([&](pellix::store::DeviceIdentity& id) {
    id.ID = jid_;
    id.Account = testkit::PlaceholderAccount("fake device");
  });
  return device_->Save(ctx_);
}

// Takes the byte from the same source as signal_, so a repeatable source makes the padding
// repeatable as well. Each call uses up one byte of it, which shifts what the Signal library draws
// next.
uint8_t FakeDevice::Draw() {
  uint8_t b = 0;
  if (options_.random) {
    options_.random(&b, 1);
  } else {
    b = pellix::RandomBytes(1)[0];
  }
  return b;
}

base::Result<Node> FakeDevice::BundleNode() {
  // Generating the one-time key changes the store, so it must not overlap with other work on this
  // device.
  std::lock_guard g(mu_);
  auto one_time = device_->PreKeys->GenOnePreKey(ctx_);
  if (!one_time) return base::Fail(one_time.error());
  const uint32_t reg = device_->RegistrationID;
  // The registration id as four big-endian bytes: 12345 (0x3039) becomes 00 00 30 39.
  Bytes registration{static_cast<uint8_t>(reg >> 24), static_cast<uint8_t>(reg >> 16), static_cast<uint8_t>(reg >> 8),
                     static_cast<uint8_t>(reg)};
  // RetryReceipt picks these children by position, so a change of their order or number must be
  // made there too.
  return Node{"user",
              {{"jid", jid_}},
              NodeList{Node{"registration", {}, std::move(registration)}, Node{"type", {}, Bytes{keys::kDjbType}},
                       Node{"identity", {}, Key(device_->IdentityKey.Pub)}, KeyNode("key", *one_time),
                       KeyNode("skey", device_->SignedPreKey)}};
}

// Takes its parts from BundleNode, so a one-time key is generated even when `keys` is false.
// BundleNode locks mu_, which must therefore not be held here.
base::Result<Node> FakeDevice::RetryReceipt(const std::string& id, int count, bool keys, const JID& group) {
  auto bundle = BundleNode();
  if (!bundle) return base::Fail(bundle.error());
  // The bundle's children are registration, type, identity, key and skey, in that order.
  NodeList parts = bundle->GetChildren();
  NodeList children{Node{"retry", {{"id", id}, {"t", Now()}, {"count", std::to_string(count)}, {"v", std::string("1")}}, {}},
                    parts[0]};
  // The registration id stands beside "retry" as a direct child; the other four, from type to
  // skey, go inside "keys".
  if (keys) children.push_back(Node{"keys", {}, NodeList(parts.begin() + 1, parts.end())});
  pellix::binary::AttrMap attrs{{"id", id}, {"t", Now()}, {"type", std::string("retry")}};
  if (group.IsEmpty()) {
    attrs["from"] = jid_;
  } else {
    attrs["from"] = group;
    attrs["participant"] = jid_;
  }
  return Node{"receipt", std::move(attrs), std::move(children)};
}

// The SignalStore lives for this call alone; the session has to end up in device_ for a later
// Encrypt to the same peer to find it.
base::Status FakeDevice::StartSession(const JID& peer, const signal::PreKeyBundle& bundle) {
  std::lock_guard g(mu_);
  pellix::store::SignalStore store(*device_, signal_, ctx_);
  return signal::ProcessBundle(store.Store(), pellix::store::SignalAddressOf(peer), bundle);
}

base::Result<Node> FakeDevice::Encrypt(const JID& peer, ByteView plaintext) {
  std::lock_guard g(mu_);
  pellix::store::SignalStore store(*device_, signal_, ctx_);
  // Without padding no byte is drawn, so `unpadded` also changes what a scripted random source
  // yields afterwards. GroupMessage pads regardless of this option.
  const Bytes padded = options_.unpadded ? Bytes(plaintext.begin(), plaintext.end()) : Pad(plaintext, Draw());
  auto ct = signal::Encrypt(store.Store(), pellix::store::SignalAddressOf(peer), padded);
  if (!ct) return base::Fail(ct.error());
  // The library decides the kind of message from the session's state; the node's type just reports
  // it.
  const bool pre_key = ct->Type == CIPHERTEXT_PREKEY_TYPE;
  return Node{
      "enc", {{"v", std::string("2")}, {"type", std::string(pre_key ? "pkmsg" : "msg")}}, std::move(ct->Serialized)};
}

// `to` selects the session but does not appear in the node, which names this device as its sender.
base::Result<Node> FakeDevice::Message(const JID& to, ByteView plaintext, const std::string& id) {
  auto enc = Encrypt(to, plaintext);
  if (!enc) return base::Fail(enc.error());
  return Node{
      "message", {{"from", jid_}, {"id", id}, {"t", Now()}, {"type", std::string("text")}}, NodeList{std::move(*enc)}};
}

// The sender key is filed under the group and this device's own address, the same pair
// GroupMessage encrypts with. Members need this distribution message before they can read its
// "skmsg" parts.
base::Result<Bytes> FakeDevice::SenderKeyDistribution(const JID& group) {
  std::lock_guard g(mu_);
  pellix::store::SignalStore store(*device_, signal_, ctx_);
  return signal::CreateGroupSession(store.Store(), group.String(), pellix::store::SignalAddressOf(jid_));
}

// Files the key under the group and the sender; the "skmsg" branch of Decrypt looks up that same
// pair, so both must be given the same JIDs.
base::Status FakeDevice::ProcessSenderKey(const JID& group, const JID& sender, ByteView distribution) {
  std::lock_guard g(mu_);
  pellix::store::SignalStore store(*device_, signal_, ctx_);
  return signal::ProcessGroupSession(store.Store(), group.String(), pellix::store::SignalAddressOf(sender), distribution);
}

base::Result<Node> FakeDevice::GroupMessage(const JID& group, ByteView plaintext, const std::string& id) {
  std::lock_guard g(mu_);
  pellix::store::SignalStore store(*device_, signal_, ctx_);
  auto ct = signal::GroupEncrypt(store.Store(), group.String(), pellix::store::SignalAddressOf(jid_), Pad(plaintext, Draw()));
  if (!ct) return base::Fail(ct.error());
  return Node{"message",
              {{"from", group}, {"participant", jid_}, {"id", id}, {"t", Now()}, {"type", std::string("text")}},
              NodeList{Node{"enc", {{"v", std::string("2")}, {"type", std::string("skmsg")}}, std::move(*ct)}}};
}

// `group` matters for "skmsg" alone; the pairwise types find their session by the sender's
// address.
base::Result<Bytes> FakeDevice::Decrypt(const JID& sender, const Node& enc, const JID& group) {
  const auto* data = std::get_if<Bytes>(&enc.Content);
  if (data == nullptr) return base::Fail(base::Error::New("message content is not a byte slice"));
  const std::string type = enc.AttrGetter().OptionalString("type");
  std::lock_guard g(mu_);
  pellix::store::SignalStore store(*device_, signal_, ctx_);
  // Starts out as the error for an unknown type, so a type that matches no branch below returns
  // it.
  base::Result<Bytes> padded = base::Fail(base::Error::New("unknown enc type " + type));
  if (type == "pkmsg") {
    padded = signal::DecryptPreKeyMessage(store.Store(), pellix::store::SignalAddressOf(sender), *data);
  } else if (type == "msg") {
    padded = signal::DecryptMessage(store.Store(), pellix::store::SignalAddressOf(sender), *data);
  } else if (type == "skmsg") {
    padded = signal::GroupDecrypt(store.Store(), group.String(), pellix::store::SignalAddressOf(sender), *data);
  }
  if (!padded) return padded;
  // Here OpenTransport serves as a check: its result is dropped and the caller gets the whole
  // record, which Deliver opens again to look for a sender key.
  if (enc.AttrGetter().OptionalString("v") == "3") {
    if (auto transport = OpenTransport(*padded); !transport) return base::Fail(transport.error());
    return padded;
  }
  return Unpad(*padded);
}

// Decrypt and ProcessSenderKey lock mu_ themselves, so it is taken here just for the final append.
// A failed part is recorded as well, with its error and no plaintext.
void FakeDevice::Deliver(const JID& from, const Node& message, const Node& enc) {
  Delivery d;
  d.from = from;
  d.id = message.AttrGetter().OptionalString("id");
  d.type = enc.AttrGetter().OptionalString("type");
  JID group;
  // `group` stays empty for a message to a single user, and the search for a sender key is then
  // skipped.
  if (auto to = message.AttrGetter().OptionalJID("to");
      to && (to->Server == pellix::types::GroupServer || to->Server == pellix::types::BroadcastServer)) {
    group = *to;
  }
  auto plain = Decrypt(from, enc, group);
  if (plain) {
    // A pairwise part may carry the sender's key for the group: take it, as a member would, so that the group
    // part that follows decrypts.
    std::optional<std::string> skdm;
    if (d.type != "skmsg" && !group.IsEmpty()) {
      WAWebProtobufsE2E::Message content;
      // Where the key sits depends on the version: in the transport record's ancillary data for 3,
      // otherwise in the decoded message. Content that does not decode or has no key is no error;
      // the delivery just keeps its plaintext.
      if (enc.AttrGetter().OptionalString("v") == "3") {
        if (auto transport = OpenTransport(*plain); transport && transport->protocol().ancillary().has_skdm()) {
          skdm = transport->protocol().ancillary().skdm().axolotlsenderkeydistributionmessage();
        }
      } else if (pellix::proto::Decode(pellix::AsText(*plain), content) && content.has_senderkeydistributionmessage()) {
        skdm = content.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
      }
    }
    if (skdm) {
      // When the key is refused the delivery holds both an error and its plaintext, so an error
      // alone does not mean that decryption failed.
      if (auto s = ProcessSenderKey(group, from, pellix::AsBytes(*skdm)); !s) d.error = s.error().Text();
    }
    d.plaintext = std::move(*plain);
  } else {
    d.error = plain.error().Text();
  }
  std::lock_guard g(mu_);
  received_.push_back(std::move(d));
}

// Returns a copy made under the lock, so a caller can go through it while further parts are
// delivered.
std::vector<FakeDevice::Delivery> FakeDevice::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

}  // namespace testkit
