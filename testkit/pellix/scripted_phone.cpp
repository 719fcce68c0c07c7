/*
 * Plays the account holder's phone against a ScriptedService, so that a client under test can be
 * linked with no real phone. A QR text or a typed code ends in a QRText, whose identity key and
 * ADV secret feed SendPairSuccess; CheckConfirmation then judges the client's answer and
 * EndStreamAndCheckLogin its next login. The passkey path runs in fixed order: ReadPrologue,
 * Continue, ReadPairingRequest, where Continue leaves the key in passkey_key_ that
 * ReadPairingRequest opens the request with. One account key pair signs and agrees in all of them.
 * The crypto here calls OpenSSL directly, and failed steps are reported as text for the test to
 * print.
 */
#include "testkit/pellix/scripted_phone.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <ctime>
#include <memory>

#include "base/base64.h"
#include "pellix/proto/proto_util.h"
#include "pellix/types/servers.h"
#include "testkit/eventually.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace testkit {

using pellix::Bytes;
using pellix::ByteView;
using pellix::binary::Node;
using pellix::binary::NodeList;
using pellix::types::JID;
namespace keys = pellix::keys;

namespace {

// ---- The phone's own cryptography, straight on OpenSSL ----

Bytes Cat(std::initializer_list<ByteView> parts) {
  // The parts are joined with no lengths or separators between them, so a signature or hash over
  // the result depends on callers keeping the exact order the client uses.
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes HmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes Sha256(ByteView data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// HKDF with SHA-256, extract and expand in one call. A failed derivation gives an empty result
// rather than `len` bytes.
Bytes Hkdf(ByteView ikm, ByteView salt, std::string_view info, size_t len) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(len);
  EVP_PKEY_derive_init(ctx.get());
  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256());
  // Leaving the salt unset is the standard's own default and equals a salt of 32 zero bytes, so an
  // empty view means "no salt" here.
  if (!salt.empty()) EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                              static_cast<int>(info.size()));
  size_t n = len;
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return {};
  return out;
}

// Stretches the linking code with 1 << 17 = 131072 rounds of PBKDF2, which makes each call
// noticeably slow. The code must come without its dash, since the characters go in exactly as
// given.
Bytes CodeKey(std::string_view code, ByteView salt) {
  Bytes key(32);
  PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt.data(), static_cast<int>(salt.size()), 1 << 17,
                    EVP_sha256(), 32, key.data());
  return key;
}

// Counter mode is its own inverse, so this one function both wraps and unwraps. The output is as
// long as the input and nothing is authenticated: a wrong key yields other bytes, not an error.
// Key and IV must be 32 and 16 bytes, which OpenSSL reads without being told a length.
Bytes AesCtr(ByteView key, ByteView iv, ByteView data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size());
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size()));
  return out;
}

// Expects the ciphertext with its 16-byte tag at the end, so 112 sealed bytes open to 96. The size
// is checked first because `sealed.size() - 16` would wrap around on shorter input. Nullopt also
// stands for a tag that does not match, which is how callers learn that the two sides derived
// different keys.
std::optional<Bytes> GcmOpen(ByteView key, ByteView iv, ByteView sealed) {
  if (sealed.size() < 16 || iv.size() != 12) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  size_t n = sealed.size() - 16;
  Bytes out(n);
  int len = 0;
  Bytes tag(sealed.end() - 16, sealed.end());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

// Always yields 32 bytes: shorter input is filled up with zeros and longer input is cut. Callers
// for which the length matters check it beforehand.
keys::Key32 Key(ByteView b) {
  keys::Key32 k{};
  std::copy(b.begin(), b.begin() + std::min<size_t>(32, b.size()), k.begin());
  return k;
}

// The linking alphabet, 5-bit groups most significant first.
std::string LinkingCode(ByteView five) {
  // Exactly 32 symbols, so that any 5-bit value is a valid index; 0, I, O and U are left out.
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
  uint64_t v = 0;
  for (uint8_t b : five) v = (v << 8) | b;
  std::string out;
  // Five bytes make 40 bits, hence eight symbols, with shifts from 35 down to 0. For the bytes 00
  // 00 00 00 21 the value is 33, whose last two groups are both 1, so the text becomes
  // "1111-1122".
  for (int shift = 35; shift >= 0; shift -= 5) out.push_back(kAlphabet[(v >> shift) & 0x1f]);
  return out.substr(0, 4) + "-" + out.substr(4);
}

std::string Str(ByteView b) { return std::string(b.begin(), b.end()); }

// Null means either that the path leads nowhere or that the node there holds something other than
// raw bytes. It hands back a pointer and not a copy, so callers keep the node while they read it.
const Bytes* ContentOf(const Node& node, std::initializer_list<std::string_view> path) {
  auto [child, found] = node.GetOptionalChildByTag(path);
  return found ? std::get_if<Bytes>(&child.Content) : nullptr;
}

// A missing attribute and one that is not a string (a JID, for instance) both read as empty, so
// comparing the result with an expected text simply fails.
std::string AttrText(const Node& node, std::string_view key) {
  auto it = node.Attrs.find(key);
  if (it == node.Attrs.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

// A request of the client whose first child has the tag (and, when given, the attribute "stage").
ScriptedService::NodePredicate RequestWith(std::string tag, std::string stage = {}) {
  // The texts are captured by copy because the predicate is used after this function has returned.
  // An empty stage matches any stage, and later children of the request are not looked at.
  return [tag, stage](const Node& n) {
    if (n.Tag != "iq" || n.GetChildren().empty()) return false;
    const Node& first = n.GetChildren().front();
    return first.Tag == tag && (stage.empty() || AttrText(first, "stage") == stage);
  };
}

Node Notification(std::string type, std::string id, NodeList children) {
  return Node{"notification",
              {{"from", pellix::types::ServerJID},
               {"type", std::move(type)},
               {"id", std::move(id)},
               {"t", std::to_string(std::time(nullptr))}},
              std::move(children)};
}

}  // namespace

// Draws a fresh account key, so two phones built this way sign as different accounts. The
// constructor below takes the key instead, for a test that needs the same account key in more than
// one phone.
ScriptedPhone::ScriptedPhone(JID phone, JID lid)
    : ScriptedPhone(std::move(phone), std::move(lid), keys::NewKeyPair()) {}

ScriptedPhone::ScriptedPhone(JID phone, JID lid, keys::KeyPair account_key)
    : phone_(std::move(phone)), lid_(std::move(lid)), account_key_(account_key) {}

// Works on a copy, so the phone's own JID keeps its device number; DeviceLID does the same for the
// LID.
JID ScriptedPhone::DeviceJID(uint16_t device) const {
  JID j = phone_;
  j.Device = device;
  return j;
}

JID ScriptedPhone::DeviceLID(uint16_t device) const {
  JID j = lid_;
  j.Device = device;
  return j;
}

// One script serves both kinds of login. A client without a JID is not registered yet and gets the
// refs for its QR codes; one that names its JID gets "success". Both arguments are captured by
// copy, as the script runs later, once per session.
ScriptedService::LoginScript ScriptedPhone::PairingLogin(std::vector<std::string> refs, JID lid) {
  return [refs, lid](ScriptedSession& s) {
    if (s.ClientJID().IsEmpty()) {
      NodeList children;
      for (const auto& r : refs) children.push_back(Node{"ref", {}, pellix::ToBytes(r)});
      s.Send(Node{"iq",
                  {{"from", pellix::types::ServerJID},
                   {"id", std::string("pair-1")},
                   {"type", std::string("set")},
                   {"xmlns", std::string("md")}},
                  NodeList{Node{"pair-device", {}, std::move(children)}}});
      return;
    }
    // The LID in "success" has to name the device that logs in, so its number comes from the
    // client's JID: a client logging in as device 5 gets the given LID with device 5.
    JID device_lid = lid;
    device_lid.Device = s.ClientJID().Device;
    s.Send(Node{"success", {{"t", std::to_string(std::time(nullptr))}, {"lid", device_lid}}, {}});
  };
}

// Takes apart the text behind a QR code: ref, noise key, identity key, ADV secret and a last field
// that is passed on as it stands. Any other prefix or field count, bad base64, or a key that is
// not 32 bytes gives nullopt.
std::optional<QRText> ScriptedPhone::ReadQR(std::string_view text) {
  constexpr std::string_view kLink = "https://wa.me/settings/linked_devices#";
  if (!text.starts_with(kLink)) return std::nullopt;
  text.remove_prefix(kLink.size());
  std::vector<std::string> fields;
  size_t start = 0;
  // Empty fields are kept, and the piece after the last comma is added before the loop ends.
  // "a,,b" therefore gives three fields, and a trailing comma adds an empty one, which the count
  // below then rejects.
  for (;;) {
    size_t comma = text.find(',', start);
    fields.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 5) return std::nullopt;
  auto noise = base::Base64Decode(fields[1]);
  auto identity = base::Base64Decode(fields[2]);
  auto adv = base::Base64Decode(fields[3]);
  if (!noise || !identity || !adv || noise->size() != 32 || identity->size() != 32 || adv->size() != 32) {
    return std::nullopt;
  }
  return QRText{fields[0], pellix::ToBytes(*noise), pellix::ToBytes(*identity), pellix::ToBytes(*adv), fields[4]};
}

// Builds the message inside out: device details, the account signature over them, the signed
// identity, then an HMAC over its serialized bytes with the ADV secret. The options bend single
// steps, so a test can make one check of the client fail while the other parts stay consistent.
Node ScriptedPhone::PairSuccess(const std::string& id, ByteView identity_pub, ByteView adv_secret,
                                const PairSuccessOptions& o) const {
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(4242);
  details.set_timestamp(static_cast<uint64_t>(std::time(nullptr)));
  if (o.key_index) details.set_keyindex(*o.key_index);
  if (o.hosted_account) details.set_accounttype(WAAdv::HOSTED);
  if (o.hosted_device) details.set_devicetype(WAAdv::HOSTED);
  // Serialized once and reused, because the signature and the HMAC cover exact bytes; both sides
  // must work on the same string.
  std::string details_bytes = details.SerializeAsString();

  Bytes account_key(account_key_.Pub.begin(), account_key_.Pub.end());
  static constexpr uint8_t kAccount[] = {0x06, 0x00};
  static constexpr uint8_t kHosted[] = {0x06, 0x05};
  // The signature ties the details to the client's identity key. Its prefix follows
  // `hosted_device` unless `signature_hosted_prefix` overrides it, which lets a test sign under a
  // prefix that contradicts the details.
  Bytes to_sign = Cat({o.signature_hosted_prefix.value_or(o.hosted_device) ? ByteView(kHosted) : ByteView(kAccount),
                       pellix::AsBytes(details_bytes), identity_pub});
  auto sig = keys::SignMessage(account_key_.Priv, to_sign);
  // One flipped bit keeps the signature's length, so the client gets as far as verifying it.
  if (o.spoil_signature) sig[10] ^= 0x01;
  // Done after signing, so the signature itself is unaffected. A size below 32 cuts the key that
  // is sent, and a larger one appends zeros.
  account_key.resize(o.account_key_size);

  WAAdv::ADVSignedDeviceIdentity signed_identity;
  signed_identity.set_details(details_bytes);
  signed_identity.set_accountsignaturekey(Str(account_key));
  signed_identity.set_accountsignature(Str(sig));
  std::string signed_bytes = signed_identity.SerializeAsString();

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signed_bytes);
  if (o.hosted_account) container.set_accounttype(WAAdv::HOSTED);
  // Here the prefix follows `hosted_account`, not `hosted_device` as in the signature above, and
  // it goes into the HMAC input only, not into the details that are sent.
  Bytes hmac_input = o.hmac_hosted_prefix.value_or(o.hosted_account)
                         ? Cat({ByteView(kHosted), pellix::AsBytes(signed_bytes)})
                         : pellix::ToBytes(signed_bytes);
  container.set_hmac(Str(HmacSha256(o.hmac_secret ? ByteView(*o.hmac_secret) : adv_secret, hmac_input)));

  WACompanionReg::ClientPairingProps props;
  props.set_ischatdblidmigrated(true);

  NodeList children{Node{"device-identity", {}, pellix::ToBytes(container.SerializeAsString())}};
  if (!o.business_name.empty()) children.push_back(Node{"biz", {{"name", o.business_name}}, {}});
  // An unset `device_jid` means the phone's own JID with the device number. One that is set but
  // empty is different: the "jid" attribute is then left out altogether.
  JID device = o.device_jid.value_or(DeviceJID(o.device));
  pellix::binary::AttrMap device_attrs{{"lid", DeviceLID(o.device)}};
  if (!device.IsEmpty()) device_attrs["jid"] = device;
  children.push_back(Node{"device", std::move(device_attrs), {}});
  children.push_back(Node{"platform", {{"name", o.platform}}, {}});
  children.push_back(Node{"client-props", {}, pellix::ToBytes(props.SerializeAsString())});
  return Node{"iq",
              {{"from", pellix::types::ServerJID},
               {"id", id},
               {"type", std::string("set")},
               {"xmlns", std::string("md")},
               {"t", std::to_string(std::time(nullptr))}},
              NodeList{Node{"pair-success", {}, std::move(children)}}};
}

std::optional<Node> ScriptedPhone::SendPairSuccess(ScriptedService& service, const QRText& qr,
                                                   const PairSuccessOptions& options) {
  // A new id per attempt keeps the wait below from taking the answer to an earlier pair-success
  // for this one.
  std::string id = "pair-success-" + std::to_string(next_id_++);
  if (!service.Inject(PairSuccess(id, qr.identity_pub, qr.adv_secret, options))) return std::nullopt;
  return service.WaitFor([&](const Node& n) { return n.Tag == "iq" && AttrText(n, "id") == id; });
}

// Expects the same options that were given to SendPairSuccess. The checks run in order and the
// first failure ends them with its text in `problem`; `ok` is set only after the last one.
Confirmation ScriptedPhone::CheckConfirmation(const Node& answer, ByteView identity_pub,
                                              const PairSuccessOptions& options) const {
  Confirmation c;
  auto fail = [&](std::string why) {
    c.problem = std::move(why);
    return c;
  };
  if (AttrText(answer, "type") != "result") return fail("answer of type " + AttrText(answer, "type"));
  auto [sign, found] = answer.GetOptionalChildByTag({"pair-device-sign", "device-identity"});
  const auto* content = found ? std::get_if<Bytes>(&sign.Content) : nullptr;
  if (!content) return fail("no pair-device-sign/device-identity");
  auto ki = sign.Attrs.find("key-index");
  if (ki == sign.Attrs.end()) return fail("no key-index");
  c.key_index = static_cast<uint32_t>(std::stoul(pellix::binary::ValueText(ki->second)));
  WAAdv::ADVSignedDeviceIdentity identity;
  if (!identity.ParseFromString(Str(*content))) return fail("identity does not decode");
  // The client has to strip the account key from the identity it returns, so finding it here is a
  // failure even if everything else fits.
  if (identity.has_accountsignaturekey()) return fail("identity still carries the account key");
  WAAdv::ADVDeviceIdentity details;
  if (!details.ParseFromString(identity.details())) return fail("details do not decode");
  // A pair-success without a key index counts as index 0, so the client must then answer with "0".
  if (options.key_index.value_or(0) != c.key_index) return fail("key-index " + std::to_string(c.key_index));
  static constexpr uint8_t kDevice[] = {0x06, 0x01};
  // The device signature covers the details and the identity key like the account signature, but
  // under its own prefix and with the account key appended. Neither signature can therefore stand
  // in for the other.
  Bytes msg = Cat({ByteView(kDevice), pellix::AsBytes(identity.details()), identity_pub, account_key_.Pub});
  if (!keys::VerifySignature(Key(identity_pub), msg, pellix::AsBytes(identity.devicesignature()))) {
    return fail("device signature does not verify");
  }
  c.ok = true;
  return c;
}

// Ends the stream with code 515 and checks that the client comes back as the paired device. `next`
// is the index of the session expected afterwards, and `device.User` must be numeric. An empty
// string means success; anything else describes the first mismatch.
std::string ScriptedPhone::EndStreamAndCheckLogin(ScriptedService& service, size_t next, const JID& device) {
  if (!service.Inject(Node{"stream:error", {{"code", std::string("515")}}, {}})) return "could not send 515";
  auto session = service.Session(next, std::chrono::seconds(10));
  if (!session) return "no new session after 515";
  // Waiting for either outcome lets a session that dies early fail at once and not after the full
  // ten seconds. The second test then tells a finished handshake from an ended session.
  if (!EventuallyWithin(std::chrono::seconds(10), [&] { return session->HandshakeDone() || session->Ended(); }) ||
      !session->HandshakeDone())
    return "the new session's handshake did not finish";
  WAWebProtobufsWa6::ClientPayload payload;
  if (!payload.ParseFromString(Str(session->ClientPayload()))) return "login payload does not decode";
  // Pairing data in the payload marks a registration; after pairing the client must log in with
  // its stored identity instead.
  if (payload.has_devicepairingdata()) return "the new session registers again";
  if (payload.username() != std::stoull(device.User) || payload.device() != device.Device) {
    return "login as " + std::to_string(payload.username()) + ":" + std::to_string(payload.device());
  }
  if (!payload.passive() || !payload.pull()) return "login payload not passive and pulling";
  return {};
}

// ---- Phone code ----

void ScriptedPhone::ServeLinkCode(ScriptedService& service, std::string ref) {
  // Both stages arrive on this one route. Only "companion_hello" is answered with the ref, which
  // must be the one later passed to LinkWithCode; any other stage gets an empty result.
  service.Route({"md", "set", "link_code_companion_reg"}, [ref](ScriptedSession& s, const Node& n) {
    if (AttrText(n.GetChildByTag({"link_code_companion_reg"}), "stage") == "companion_hello") {
      s.Send(ScriptedService::Result(
          n, NodeList{Node{
                 "link_code_companion_reg", {}, NodeList{Node{"link_code_pairing_ref", {}, pellix::ToBytes(ref)}}}}));
    } else {
      s.Send(ScriptedService::Result(n));
    }
  });
}

// Plays the phone on which the user types the code: unwraps the client's ephemeral key, sends its
// own wrapped the same way, opens the key bundle and derives the ADV secret. The route of
// ServeLinkCode has to be in place for the client to get its answers. The result has no noise key
// and no last field, which SendPairSuccess does not read.
std::optional<QRText> ScriptedPhone::LinkWithCode(ScriptedService& service, const std::string& shown_code,
                                                  const std::string& ref, std::string* problem) {
  auto fail = [&](std::string why) {
    *problem = std::move(why);
    return std::nullopt;
  };
  // The dash is only for display; the key is derived from the bare characters.
  std::string code;
  for (char ch : shown_code)
    if (ch != '-') code.push_back(ch);
  auto hello = service.WaitFor(RequestWith("link_code_companion_reg", "companion_hello"));
  if (!hello) return fail("no companion_hello");
  const Bytes* wrapped =
      ContentOf(*hello, {"link_code_companion_reg", "link_code_pairing_wrapped_companion_ephemeral_pub"});
  // 80 bytes are a 32-byte salt, a 16-byte IV and the 32-byte key under AES-CTR, cut apart in that
  // order just below.
  if (!wrapped || wrapped->size() != 80) return fail("wrapped companion key missing or not 80 bytes");
  ByteView w(*wrapped);
  // A wrong code is not noticed here, as any key gives 32 bytes back. It shows only when the key
  // bundle fails to open.
  Bytes companion_pub = AesCtr(CodeKey(code, w.subspan(0, 32)), w.subspan(32, 16), w.subspan(48, 32));

  auto primary = keys::NewKeyPair();
  Bytes salt = pellix::RandomBytes(32), iv = pellix::RandomBytes(16);
  // Same layout as the client's, but with a salt and IV of its own, so the code is stretched a
  // second time and the key stream differs from the client's.
  Bytes wrapped_primary = Cat({salt, iv, AesCtr(CodeKey(code, salt), iv, primary.Pub)});
  Node notification = Notification(
      "link_code_companion_reg", "code-1",
      NodeList{
          Node{"link_code_companion_reg",
               {{"stage", std::string("primary_hello")}},
               NodeList{Node{"link_code_pairing_ref", {}, pellix::ToBytes(ref)},
                        Node{"link_code_pairing_wrapped_primary_ephemeral_pub", {}, wrapped_primary},
                        Node{"primary_identity_pub", {}, Bytes(account_key_.Pub.begin(), account_key_.Pub.end())}}}});
  if (!service.Inject(notification)) return fail("could not send the notification");

  auto finish = service.WaitFor(RequestWith("link_code_companion_reg", "companion_finish"));
  if (!finish) return fail("no companion_finish");
  const Bytes* bundle = ContentOf(*finish, {"link_code_companion_reg", "link_code_pairing_wrapped_key_bundle"});
  const Bytes* identity = ContentOf(*finish, {"link_code_companion_reg", "companion_identity_public"});
  if (!bundle || !identity || identity->size() != 32) return fail("finish without bundle or identity");
  // 156 bytes are a 32-byte salt, a 12-byte IV, 96 encrypted bytes and the 16-byte tag: 32 + 12 +
  // 96 + 16.
  if (bundle->size() != 156) return fail("key bundle of " + std::to_string(bundle->size()) + " bytes");
  auto eph_shared = keys::SharedSecret(primary.Priv, Key(companion_pub));
  if (!eph_shared) return fail("ephemeral agreement failed");
  ByteView b(*bundle);
  Bytes bundle_key = Hkdf(*eph_shared, b.subspan(0, 32), "link_code_pairing_key_bundle_encryption_key", 32);
  auto plain = GcmOpen(bundle_key, b.subspan(32, 12), b.subspan(44));
  if (!plain || plain->size() != 96) return fail("key bundle does not open");
  // The plaintext is three 32-byte pieces: the client's identity key, the account key, and a last
  // piece that goes into the ADV secret. Comparing the first two shows that the client sealed the
  // bundle for exactly this pair of identities.
  if (!std::equal(identity->begin(), identity->end(), plain->begin())) return fail("bundle names another identity");
  if (!std::equal(account_key_.Pub.begin(), account_key_.Pub.end(), plain->begin() + 32)) {
    return fail("bundle names another primary");
  }
  auto identity_shared = keys::SharedSecret(account_key_.Priv, Key(*identity));
  if (!identity_shared) return fail("identity agreement failed");
  // Nothing sends the ADV secret; both sides compute it from the ephemeral agreement, the identity
  // agreement and the bundle's last 32 bytes. The order counts, since another one gives another
  // secret and the client would reject the HMAC in PairSuccess.
  Bytes adv = Hkdf(Cat({*eph_shared, *identity_shared, ByteView(*plain).subspan(64)}), {}, "adv_secret", 32);
  return QRText{ref, {}, *identity, adv, {}};
}

// ---- Passkey ----

void ScriptedPhone::ServePasskey(ScriptedService& service, std::string ref) {
  service.Route({"md", "get", "ref"}, [ref](ScriptedSession& s, const Node& n) {
    s.Send(ScriptedService::Result(n, NodeList{Node{"ref", {}, pellix::ToBytes(ref)}}));
  });
}

// True says only that the notification went out; ReadPrologue waits for what the client makes of
// it.
bool ScriptedPhone::RequestPasskey(ScriptedService& service, const std::string& options_json) {
  return service.Inject(Notification("passkey_prologue_request", "passkey-1",
                                     NodeList{Node{"passkey_request_options", {}, pellix::ToBytes(options_json)}}));
}

// Takes the client's prologue apart and keeps the raw bytes next to the decoded fields, because
// the later checks hash those bytes exactly as received.
std::optional<PasskeyPrologue> ScriptedPhone::ReadPrologue(ScriptedService& service, std::string* problem) {
  auto fail = [&](std::string why) {
    *problem = std::move(why);
    return std::nullopt;
  };
  auto req = service.WaitFor(RequestWith("passkey_prologue"));
  if (!req) return fail("no passkey_prologue");
  const Node& pro = req->GetChildByTag({"passkey_prologue"});
  PasskeyPrologue p;
  const Bytes* cred = ContentOf(pro, {"credential_id"});
  const Bytes* assertion = ContentOf(pro, {"webauthn_assertion"});
  const Bytes* payload = ContentOf(pro, {"prologue_payload"});
  if (!cred || !assertion || !payload) return fail("prologue without its three parts");
  // The order is part of what is tested, not just the presence of the parts. Further children may
  // follow the first three.
  const auto& kids = pro.GetChildren();
  if (kids.size() < 3 || kids[0].Tag != "credential_id" || kids[1].Tag != "webauthn_assertion" ||
      kids[2].Tag != "prologue_payload") {
    return fail("prologue parts out of order");
  }
  // A missing proof is no error here; it leaves `handoff_proof` unset, and HandoffProofValid then
  // answers false.
  if (const Bytes* proof = ContentOf(pro, {"pairing_handoff_proof"})) p.handoff_proof = *proof;
  p.credential_id = *cred;
  p.assertion_json = Str(*assertion);
  p.prologue_bytes = *payload;
  WACompanionReg::ProloguePayload prologue;
  if (!prologue.ParseFromString(Str(*payload))) return fail("prologue payload does not decode");
  p.identity_bytes = pellix::ToBytes(prologue.companionephemeralidentity());
  p.commitment = pellix::ToBytes(prologue.commitment().hash());
  WACompanionReg::CompanionEphemeralIdentity identity;
  if (!identity.ParseFromString(prologue.companionephemeralidentity())) return fail("identity does not decode");
  p.companion_pub = pellix::ToBytes(identity.publickey());
  p.device_type = identity.devicetype();
  p.ref = identity.ref();
  return p;
}

// The HMAC key is derived from the ADV secret, so only a client that holds the same secret as the
// caller can give a matching proof over its prologue.
bool ScriptedPhone::HandoffProofValid(const PasskeyPrologue& p, ByteView adv_secret) {
  if (!p.handoff_proof) return false;
  Bytes key = Hkdf(adv_secret, {}, "shortcake-passkey-handoff-v1", 32);
  return HmacSha256(key, p.prologue_bytes) == *p.handoff_proof;
}

// Sends the phone's ephemeral key and nonce, checks the nonce the client reveals, and returns the
// code that the client should be showing. It needs the result of ReadPrologue and must succeed
// before ReadPairingRequest, which uses the key set here.
std::optional<std::string> ScriptedPhone::Continue(ScriptedService& service, const PasskeyPrologue& p,
                                                   std::string* problem) {
  auto fail = [&](std::string why) {
    *problem = std::move(why);
    return std::nullopt;
  };
  auto primary = keys::NewKeyPair();
  Bytes nonce = pellix::RandomBytes(32);
  WACompanionReg::PrimaryEphemeralIdentity identity;
  identity.set_publickey(Str(primary.Pub));
  identity.set_nonce(Str(nonce));
  if (!service.Inject(Notification(
          "crsc_continuation", "passkey-2",
          NodeList{Node{"primary_ephemeral_identity", {}, pellix::ToBytes(identity.SerializeAsString())}}))) {
    return fail("could not send the continuation");
  }
  auto req = service.WaitFor(RequestWith("companion_nonce"));
  if (!req) return fail("no companion_nonce");
  const Bytes* companion_nonce = ContentOf(*req, {"companion_nonce"});
  if (!companion_nonce || companion_nonce->size() != 32) return fail("companion nonce missing or not 32 bytes");
  // The client sent this hash in its prologue, before it saw the phone's nonce. Recomputing it
  // over identity and nonce proves that the client did not pick its nonce afterwards to steer the
  // code.
  if (Sha256(Cat({p.identity_bytes, *companion_nonce})) != p.commitment) return fail("nonce breaks the commitment");
  auto shared = keys::SharedSecret(primary.Priv, Key(p.companion_pub));
  if (!shared) return fail("agreement failed");
  // The device type goes in as a decimal number: type 1 and ref "abc" give "Companion Pairing 1
  // with ref abc". The client must build the identical text or the keys differ.
  std::string salt = "Companion Pairing " + std::to_string(p.device_type) + " with ref " + p.ref;
  passkey_key_ = Hkdf(*shared, pellix::AsBytes(salt), "Pairing Information Encryption Key", 32);
  // The code mixes both sides: the first five bytes of the phone's nonce, XORed with those of a
  // hash over the client's nonce and the phone's key. Equal codes thus mean that both saw the same
  // values.
  Bytes digest = Sha256(Cat({*companion_nonce, primary.Pub}));
  Bytes code(5);
  for (size_t i = 0; i < 5; ++i) code[i] = nonce[i] ^ digest[i];
  return LinkingCode(code);
}

// Last step of the passkey path. It yields the client's keys and the ADV secret that the client
// chose and sent encrypted.
std::optional<PairingRequestContents> ScriptedPhone::ReadPairingRequest(ScriptedService& service,
                                                                        std::string* problem) {
  auto fail = [&](std::string why) {
    *problem = std::move(why);
    return std::nullopt;
  };
  auto req = service.WaitFor(RequestWith("encrypted_pairing_request"));
  if (!req) return fail("no encrypted_pairing_request");
  const Bytes* content = ContentOf(*req, {"encrypted_pairing_request"});
  WACompanionReg::EncryptedPairingRequest enc;
  if (!content || !enc.ParseFromString(Str(*content))) return fail("encrypted request does not decode");
  // Opens only if the client derived the same key as Continue did, so a success here also confirms
  // the agreement and the salt text.
  auto plain = GcmOpen(passkey_key_, pellix::AsBytes(enc.iv()), pellix::AsBytes(enc.encryptedpayload()));
  if (!plain) return fail("pairing request does not open under the phone's key");
  WACompanionReg::PairingRequest request;
  if (!request.ParseFromString(Str(*plain))) return fail("pairing request does not decode");
  return PairingRequestContents{pellix::ToBytes(request.companionpublickey()),
                                pellix::ToBytes(request.companionidentitykey()), pellix::ToBytes(request.advsecret())};
}

}  // namespace testkit
