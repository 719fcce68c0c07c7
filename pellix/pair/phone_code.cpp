// Pairing by phone code: the user types the code this device shows into the phone; both sides then agree on the
// ADV secret that the phone's "pair-success" is checked with.
#include <regex>

#include "pellix/pair/link_code.h"
#include "pellix/pair/pairing.h"
#include "pellix/store/device.h"
#include "pellix/types/servers.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::pair {

namespace {

// Gives null when the content is of another kind, such as text or child nodes. The pointer refers
// into the node, so the node has to outlive it.
const Bytes* BytesOf(const binary::Node& node) { return std::get_if<Bytes>(&node.Content); }

// The part must not be a view of the output itself, since growing the vector may move its storage.
void Append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace

// First half of the pairing: checks the number, registers the wrapped ephemeral key with the
// server, stores what the second half needs and returns the code to show.
// handleCodePairNotification does the rest once the user has typed the code on the phone.
base::Result<std::string> Pairing::PairPhone(const base::Context& ctx, const std::string& phone,
                                             bool showPushNotification, const PairClientType& clientType,
                                             const std::string& clientDisplayName) {
  auto ephemeral = generateCompanionEphemeralKey();
  static const std::regex notNumbers("[^0-9]");
  std::string digits = std::regex_replace(phone, notNumbers, "");
  // The length is tested first, so a short number with a leading zero is reported as too short.
  // "+1 (555) 00" becomes "155500", six digits, and is refused.
  if (digits.size() < 7) return base::Fail(ErrPhoneNumberTooShort);
  // Country codes do not start with 0, so a leading zero means a number in national form.
  if (digits[0] == '0') return base::Fail(ErrPhoneNumberIsNotInternational);
  types::JID jid = types::NewJID(digits, types::DefaultUserServer);
  const auto& dev = core.device();
  binary::Node reg{
      "link_code_companion_reg",
      {{"jid", jid},
       {"stage", std::string("companion_hello")},
       {"should_show_push_notification", std::string(showPushNotification ? "true" : "false")}},
      binary::NodeList{
          binary::Node{"link_code_pairing_wrapped_companion_ephemeral_pub", {}, ephemeral.wrapped},
          binary::Node{"companion_server_auth_key_pub", {}, Bytes(dev.NoiseKey.Pub.begin(), dev.NoiseKey.Pub.end())},
          binary::Node{"companion_platform_id", {}, clientType},
          binary::Node{"companion_platform_display", {}, clientDisplayName},
          binary::Node{"link_code_pairing_nonce", {}, Bytes{0}},
      }};
  // The cache is written only after this request succeeds and yields a ref, so a failed call
  // leaves an earlier pending pairing in place.
  auto resp = core.sendIQ(
      ctx,
      infoQuery{.Namespace = "md", .Type = "set", .To = types::ServerJID, .Content = binary::NodeList{std::move(reg)}});
  if (!resp) return base::Fail(resp.error());
  auto [ref_node, found] = resp->GetOptionalChildByTag({"link_code_companion_reg", "link_code_pairing_ref"});
  if (!found) return base::Fail(MakeElementMissingError("link_code_pairing_ref", "code link registration response"));
  const Bytes* ref = BytesOf(ref_node);
  if (!ref) {
    return base::Fail(base::Error::New(
        fmt::format("unexpected type {} in content of link_code_pairing_ref tag", binary::KindName(ref_node.Content))));
  }
  // Holds the key pair and code that are later used to unwrap the phone's key, and the ref that
  // its notification must repeat. The object is const and shared, so a handler can go on reading
  // its copy while another PairPhone call installs a new one.
  auto cache =
      std::make_shared<const phoneLinkingCache>(phoneLinkingCache{jid, ephemeral.key, ephemeral.code, ToString(*ref)});
  {
    // The lock covers only the pointer swap and is not held while waiting for the server. A second
    // call replaces the first, whose code can then no longer complete.
    std::lock_guard g(pendingLock);
    phoneLinking = std::move(cache);
  }
  return ShowLinkingCode(ephemeral.code);
}

// Entry point for callers that have no use for a status: a failure ends up in the log.
void Pairing::tryHandleCodePairNotification(const base::Context& ctx, const binary::Node& node) {
  if (auto s = handleCodePairNotification(ctx, node); !s) {
    log->Errorf("Failed to handle code pair notification: {}", s.error().Text());
  }
}

// Second half of the pairing: unwraps the phone's ephemeral key, sends back an encrypted key
// bundle and derives the ADV secret from two key agreements and a random part. The checks run
// before the secret is set, so a malformed notification leaves the stored one unchanged.
base::Status Pairing::handleCodePairNotification(const base::Context& ctx, const binary::Node& node) {
  auto [reg, found] = node.GetOptionalChildByTag({"link_code_companion_reg"});
  if (!found) return base::Fail(MakeElementMissingError("link_code_companion_reg", "notification"));
  std::shared_ptr<const phoneLinkingCache> cache;
  {
    // Takes its own reference under the lock; the slow work below then runs unlocked on a cache
    // that cannot vanish.
    std::lock_guard g(pendingLock);
    cache = phoneLinking;
  }
  if (!cache) return base::Fail(base::Error::New("received code pair notification without a pending pairing"));
  core.setPaired(false);

  auto [ref_node, has_ref] = reg.GetOptionalChildByTag({"link_code_pairing_ref"});
  const Bytes* ref = has_ref ? BytesOf(ref_node) : nullptr;
  if (ToString(ref ? *ref : Bytes{}) != cache->pairingRef) {
    return base::Fail(base::Error::New("pairing ref mismatch in code pair notification"));
  }
  auto [wrapped_node, has_wrapped] = reg.GetOptionalChildByTag({"link_code_pairing_wrapped_primary_ephemeral_pub"});
  const Bytes* wrapped = has_wrapped ? BytesOf(wrapped_node) : nullptr;
  if (!wrapped) {
    return base::Fail(MakeElementMissingError("link_code_pairing_wrapped_primary_ephemeral_pub", "notification"));
  }
  // This is a lower bound only: 79 bytes are refused, 80 go on to be unwrapped.
  if (wrapped->size() < WrappedKeySize) {
    return base::Fail(base::Error::New(
        fmt::format("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: {}", wrapped->size())));
  }
  auto [identity_node, has_identity] = reg.GetOptionalChildByTag({"primary_identity_pub"});
  const Bytes* primary_identity = has_identity ? BytesOf(identity_node) : nullptr;
  if (!primary_identity) return base::Fail(MakeElementMissingError("primary_identity_pub", "notification"));

  // This random part goes both into the encrypted bundle and into the secret's input, which is how
  // the phone can derive the same secret.
  Bytes adv_contribution = RandomBytes(32);
  Bytes bundle_salt = RandomBytes(32);
  Bytes bundle_nonce = RandomBytes(12);

  // The phone wrapped its key under the code the user typed, so the code shown by PairPhone is
  // needed to open it.
  auto primary_ephemeral = UnwrapLinkKey(cache->linkingCode, *wrapped);
  if (!primary_ephemeral) return base::Fail(primary_ephemeral.error());
  auto ephemeral_shared = keys::SharedSecret(cache->keyPair.Priv, *primary_ephemeral);
  if (!ephemeral_shared) {
    return base::Fail(base::Error::Wrap("failed to compute ephemeral shared secret", ephemeral_shared.error()));
  }
  Bytes bundle_key =
      hkdfutil::SHA256(*ephemeral_shared, bundle_salt, AsBytes("link_code_pairing_key_bundle_encryption_key"), 32);
  const auto& dev = core.device();
  // The order is fixed, since the bundle carries no lengths or labels: own identity key, phone's
  // identity key, random part. With 32 bytes each that is 96 bytes.
  Bytes plain_bundle(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end());
  Append(plain_bundle, *primary_identity);
  Append(plain_bundle, adv_contribution);
  auto encrypted = gcmutil::Encrypt(bundle_key, bundle_nonce, plain_bundle, {});
  if (!encrypted) return base::Fail(base::Error::Wrap("failed to create key bundle GCM", encrypted.error()));
  // Salt and nonce go in front unencrypted because the phone needs them to derive the key and
  // decrypt: 32 + 12 = 44 bytes, then the ciphertext.
  Bytes wrapped_bundle = bundle_salt;
  Append(wrapped_bundle, bundle_nonce);
  Append(wrapped_bundle, *encrypted);

  // Must come before the copy below, which writes into an array of exactly 32 bytes.
  if (primary_identity->size() != 32) {
    return base::Fail(base::Error::Wrap("failed to compute identity shared key",
                                        base::Error::New("bad primary identity key length")));
  }
  keys::Key32 primary_identity_key{};
  std::copy(primary_identity->begin(), primary_identity->end(), primary_identity_key.begin());
  // Mixes in the long-term identity keys, so the secret depends on both devices' identities and
  // not only on this exchange.
  auto identity_shared = keys::SharedSecret(dev.IdentityKey.Priv, primary_identity_key);
  if (!identity_shared) {
    return base::Fail(base::Error::Wrap("failed to compute identity shared key", identity_shared.error()));
  }
  // Both sides have to join the parts in this order; any other order gives a different secret, and
  // "pair-success" would not verify.
  Bytes secret_input(ephemeral_shared->begin(), ephemeral_shared->end());
  Append(secret_input, *identity_shared);
  Append(secret_input, adv_contribution);
  // Set before the finish request goes out, because the phone can answer with "pair-success" as
  // soon as it has the bundle.
  setADVSecret(hkdfutil::SHA256(secret_input, {}, AsBytes("adv_secret"), 32));

  binary::Node finish{
      "link_code_companion_reg",
      {{"jid", cache->jid}, {"stage", std::string("companion_finish")}},
      binary::NodeList{
          binary::Node{"link_code_pairing_wrapped_key_bundle", {}, std::move(wrapped_bundle)},
          binary::Node{"companion_identity_public", {}, Bytes(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end())},
          binary::Node{"link_code_pairing_ref", {}, *ref},
      }};
  // Only the success of the reply matters; its content is not read.
  auto resp = core.sendIQ(
      ctx,
      infoQuery{
          .Namespace = "md", .Type = "set", .To = types::ServerJID, .Content = binary::NodeList{std::move(finish)}});
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

}  // namespace pellix::pair
