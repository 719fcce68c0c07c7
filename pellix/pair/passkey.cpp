// Pairing with a passkey: the server asks for a WebAuthn assertion, the application hands it back, the two sides
// agree a key and show a confirmation code, and this device then sends its keys and ADV secret to the phone
// encrypted under that key.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "pellix/pair/link_code.h"
#include "pellix/pair/pairing.h"
#include "pellix/proto/proto_util.h"
#include "pellix/store/client_payload.h"
#include "pellix/store/device.h"
#include "pellix/util/gcmutil/gcmutil.h"
#include "pellix/util/hkdfutil/hkdfutil.h"

namespace pellix::pair {

namespace {

// Runs passkey pairing as an exchange whose state is kept in Pairing between calls.
// handlePasskeyNotification raises a request event; the application answers through
// SendPasskeyResponse, which leaves a linking cache. The continuation handler needs that cache,
// adds the encryption key to it and raises the confirmation event. SendPasskeyConfirmation needs
// that key and ends the exchange. pendingLock guards the reads and swaps of the shared pointers
// and is not held during network requests.
Bytes SHA256Of(ByteView a, ByteView b) {
  Bytes input(a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), out.data());
  return out;
}

Bytes HMACSHA256(ByteView key, ByteView data) {
  // Sized for the largest digest OpenSSL knows, then cut to the length HMAC reports, 32 bytes for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// Serves both the pushed notification and the reply to getPasskeyRequestOptions, which carry the
// options as JSON in the same child.
base::Result<types::WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node) {
  auto [child, found] = node.GetOptionalChildByTag({"passkey_request_options"});
  if (!found) return base::Fail(MakeElementMissingError("passkey_request_options", "passkey notification"));
  const auto* content = std::get_if<Bytes>(&child.Content);
  if (!content) {
    return base::Fail(base::Error::New(
        fmt::format("unexpected content type {} for <passkey_request_options> node", binary::KindName(child.Content))));
  }
  types::WebAuthnPublicKey options;
  if (auto s = base::json::Unmarshal(AsText(*content), options); !s) {
    return base::Fail(base::Error::Wrap("failed to unmarshal <passkey_request_options> content", s.error()));
  }
  return options;
}

base::Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const binary::Node& node) {
  auto [child, found] = node.GetOptionalChildByTag({"primary_ephemeral_identity"});
  if (!found)
    return base::Fail(MakeElementMissingError("primary_ephemeral_identity", "passkey continuation notification"));
  const auto* content = std::get_if<Bytes>(&child.Content);
  if (!content) {
    return base::Fail(base::Error::New(fmt::format("unexpected content type {} for <primary_ephemeral_identity> node",
                                                   binary::KindName(child.Content))));
  }
  WACompanionReg::PrimaryEphemeralIdentity identity;
  if (auto s = proto::Decode(AsText(*content), identity); !s) {
    return base::Fail(base::Error::Wrap("failed to unmarshal primary ephemeral identity", s.error()));
  }
  // The continuation handler copies the key into a 32-byte array and indexes the nonce without
  // looking at their sizes, so both lengths have to be settled here.
  if (identity.publickey().size() != 32) {
    return base::Fail(base::Error::New(
        fmt::format("unexpected public key length {} primary ephemeral identity", identity.publickey().size())));
  }
  if (identity.nonce().size() != 32) {
    return base::Fail(base::Error::New(
        fmt::format("unexpected nonce length {} primary ephemeral identity", identity.nonce().size())));
  }
  return identity;
}

}  // namespace

base::Result<types::WebAuthnPublicKey> Pairing::getPasskeyRequestOptions(const base::Context& ctx) {
  auto resp = core.sendIQ(ctx, infoQuery{.Namespace = "md",
                                         .Type = "get",
                                         .To = types::ServerJID,
                                         .Content = binary::NodeList{binary::Node{"passkey_request_options", {}, {}}}});
  if (!resp) return base::Fail(resp.error());
  return parsePasskeyNotification(*resp);
}

// Returns false for a foreign sender, otherwise whatever dispatching the event returned, for the
// error event as well.
bool Pairing::handlePasskeyNotification(const base::Context& ctx, const binary::Node& node) {
  auto from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::ServerJID) {
    log->Warnf("Ignoring passkey notification from non-server JID {}", from.String());
    return false;
  }
  auto options = parsePasskeyNotification(node);
  if (!options) {
    log->Warnf("Failed to parse passkey notification: {}", options.error().Text());
    // A notification that cannot be parsed is not the end: the options are requested once more,
    // and an error event is raised only if that fails too.
    auto fetched = getPasskeyRequestOptions(ctx);
    if (!fetched) {
      log->Errorf("Failed to fetch passkey options: {}", fetched.error().Text());
      auto err = base::Error::Join({options.error(), fetched.error()});
      auto wrapped =
          base::Error::WithCause(fmt::format("failed to parse passkey notification: {} (fetching key also failed: {})",
                                             options.error().Text(), fetched.error().Text()),
                                 err);
      // The flag is false here and true when the continuation fails, so a listener can tell the
      // two stages apart.
      return core.dispatchEvent(events::Event::Make(events::PairPasskeyError{wrapped, false}));
    }
    log->Debugf("Successfully fetched passkey options after failing to parse notification");
    options = std::move(fetched);
  }
  // Derived from the ADV secret that is still in place, so it has to come before the replacement
  // below. In the other order the key would come from a new random secret that no earlier QR text
  // has carried.
  auto handoff = std::make_shared<const passkeyHandoffKey>(
      passkeyHandoffKey{hkdfutil::SHA256(advSecret(), {}, AsBytes("shortcake-passkey-handoff-v1"), 32),
                        std::chrono::system_clock::now()});
  {
    std::lock_guard g(pendingLock);
    passkeyHandoff = std::move(handoff);
  }
  // Replaced without a RotateADVSecret event, unlike in rotateADVSecret. The phone learns this
  // secret later, from SendPasskeyConfirmation.
  setADVSecret(RandomBytes(32));
  return core.dispatchEvent(
      events::Event::Make(events::PairPasskeyRequest{std::make_shared<types::WebAuthnPublicKey>(std::move(*options))}));
}

base::Result<std::string> Pairing::getCompanionRef(const base::Context& ctx) {
  auto resp = core.sendIQ(ctx, infoQuery{.Namespace = "md",
                                         .Type = "get",
                                         .To = types::ServerJID,
                                         .Content = binary::NodeList{binary::Node{"ref", {}, {}}}});
  if (!resp) return base::Fail(resp.error());
  auto [ref, found] = resp->GetOptionalChildByTag({"ref"});
  if (!found) return base::Fail(MakeElementMissingError("ref", "get ref response"));
  const auto* bytes = std::get_if<Bytes>(&ref.Content);
  if (!bytes) {
    return base::Fail(
        base::Error::New(fmt::format("unexpected content type {} for <ref> node", binary::KindName(ref.Content))));
  }
  return ToString(*bytes);
}

base::Status Pairing::SendPasskeyResponse(const base::Context& ctx, const types::WebAuthnResponse& response) {
  auto assertion = base::json::Marshal(response);
  if (!assertion) return base::Fail(base::Error::Wrap("failed to marshal WebAuthnResponse", assertion.error()));
  auto ref = getCompanionRef(ctx);
  if (!ref) return base::Fail(base::Error::Wrap("failed to get companion ref", ref.error()));
  auto key = keys::NewKeyPair();
  Bytes nonce = RandomBytes(32);
  const auto props = store::DeviceProps();
  // An unset platform type counts as 0. The number goes into the identity message here and into
  // the key derivation salt later, so it is kept in the cache.
  const int device_type =
      props.has_platformtype() ? proto::RawEnum(props, WACompanionReg::DeviceProps::kPlatformTypeFieldNumber) : 0;

  WACompanionReg::CompanionEphemeralIdentity identity;
  identity.set_publickey(ToString(key.Pub));
  proto::SetRawEnum(identity, WACompanionReg::CompanionEphemeralIdentity::kDeviceTypeFieldNumber, device_type);
  identity.set_ref(*ref);
  auto identity_bytes = proto::Encode(identity);
  if (!identity_bytes) {
    return base::Fail(base::Error::Wrap("failed to marshal CompanionEphemeralIdentity", identity_bytes.error()));
  }
  WACompanionReg::ProloguePayload prologue;
  prologue.set_companionephemeralidentity(*identity_bytes);
  // Commits this side to its key and nonce: only the SHA-256 of the identity bytes followed by the
  // nonce is sent now, and the nonce itself follows in the continuation. The hash covers the same
  // encoded bytes that the prologue carries, so they are encoded just once.
  prologue.mutable_commitment()->set_hash(ToString(SHA256Of(AsBytes(*identity_bytes), nonce)));
  auto prologue_bytes = proto::Encode(prologue);
  if (!prologue_bytes)
    return base::Fail(base::Error::Wrap("failed to marshal ProloguePayload", prologue_bytes.error()));

  std::shared_ptr<const passkeyHandoffKey> handoff;
  {
    std::lock_guard g(pendingLock);
    // Stored before the request is sent, because the continuation may arrive before sendIQ
    // returns. It replaces an earlier pending pairing, and its empty last field marks that no
    // encryption key exists yet.
    passkeyLinking =
        std::make_shared<const passkeyLinkingCache>(passkeyLinkingCache{key, nonce, *ref, device_type, {}});
    handoff = passkeyHandoff;
  }
  binary::NodeList children{
      binary::Node{"credential_id", {}, ToBytes(response.RawID)},
      binary::Node{"webauthn_assertion", {}, ToBytes(*assertion)},
      binary::Node{"prologue_payload", {}, ToBytes(*prologue_bytes)},
  };
  // The proof is an HMAC of the prologue under the hand-off key. With no key, or one five minutes
  // old or more, the response goes out without it, and the confirmation event will report that the
  // hand-off was not skipped.
  if (handoff && handoff->Valid(std::chrono::system_clock::now())) {
    children.push_back(binary::Node{"pairing_handoff_proof", {}, HMACSHA256(handoff->hmac, AsBytes(*prologue_bytes))});
    passkeySkipHandoffUX = true;
  } else {
    passkeySkipHandoffUX = false;
  }
  auto resp = core.sendIQ(
      ctx, infoQuery{.Namespace = "md",
                     .Type = "set",
                     .To = types::ServerJID,
                     .Content = binary::NodeList{binary::Node{"passkey_prologue", {}, std::move(children)}}});
  if (!resp) return base::Fail(base::Error::Wrap("failed to send passkey response", resp.error()));
  std::lock_guard g(pendingLock);
  // Dropped only after the request succeeded, so a failed response can be repeated with a proof
  // while the key is valid.
  passkeyHandoff = nullptr;
  return base::Ok();
}

// Turns a failure of the handler into an error event. A notification from another sender is only
// logged, so it cannot disturb a pending pairing.
void Pairing::tryHandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node) {
  auto from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != types::ServerJID) {
    log->Warnf("Ignoring passkey continuation notification from non-server JID {}", from.String());
    return;
  }
  if (auto s = handlePasskeyContinuationNotification(ctx, node); !s) {
    log->Warnf("Failed to handle passkey continuation notification: {}", s.error().Text());
    core.dispatchEvent(events::Event::Make(events::PairPasskeyError{s.error(), true}));
  }
}

base::Status Pairing::handlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node) {
  // The cache object is const and shared, so this pointer stays usable without the lock even if
  // the pending pairing is replaced meanwhile.
  std::shared_ptr<const passkeyLinkingCache> cache;
  {
    std::lock_guard g(pendingLock);
    cache = passkeyLinking;
  }
  if (!cache) return base::Fail(base::Error::New("received passkey continuation notification without a linking cache"));
  auto primary = parsePasskeyContinuationNotification(node);
  if (!primary)
    return base::Fail(base::Error::Wrap("failed to parse passkey continuation notification", primary.error()));
  keys::Key32 primary_pub{};
  std::copy(primary->publickey().begin(), primary->publickey().end(), primary_pub.begin());
  auto shared = keys::SharedSecret(cache->keyPair.Priv, primary_pub);
  if (!shared) return base::Fail(base::Error::Wrap("failed to compute shared secret", shared.error()));
  // Opens the commitment made in the prologue. It goes out only now, when the other side's key and
  // nonce have arrived, so those were fixed before our nonce was known.
  auto sent = core.sendIQ(
      ctx, infoQuery{.Namespace = "md",
                     .Type = "set",
                     .To = types::ServerJID,
                     .Content = binary::NodeList{binary::Node{"companion_nonce", {}, cache->companionNonce}}});
  if (!sent) return base::Fail(base::Error::Wrap("failed to send companion nonce", sent.error()));
  // Both sides must build the same text to reach the same key: device type 1 and ref "abc" give
  // "Companion Pairing 1 with ref abc".
  const std::string salt = fmt::format("Companion Pairing {} with ref {}", cache->deviceType, cache->pairingRef);
  Bytes key = hkdfutil::SHA256(*shared, AsBytes(salt), AsBytes("Pairing Information Encryption Key"), 32);
  // The cached object is never changed in place; a copy with the key takes its place.
  auto updated = std::make_shared<passkeyLinkingCache>(*cache);
  updated->encryptionKey = key;
  {
    std::lock_guard g(pendingLock);
    // During the request a new SendPasskeyResponse may have started another pairing; the
    // comparison keeps this key out of that one.
    if (passkeyLinking == cache) passkeyLinking = updated;
  }
  Bytes digest = SHA256Of(cache->companionNonce, primary_pub);
  Bytes code_bytes(5);
  // The first five nonce bytes are XORed with the digest of our nonce and the other side's key, so
  // the code depends on values from both sides: 0f with f0 gives ff. Five bytes make eight
  // characters: 01 23 45 67 89 is shown as 15JM-BSWA.
  for (size_t i = 0; i < 5; ++i) code_bytes[i] = static_cast<uint8_t>(primary->nonce()[i]) ^ digest[i];
  core.dispatchEvent(events::Event::Make(
      events::PairPasskeyConfirmation{ShowLinkingCode(linkingBase32(code_bytes)), passkeySkipHandoffUX.load()}));
  return base::Ok();
}

// Does not check the displayed code itself: this call is what releases the device's public keys
// and the ADV secret, so the application decides when to make it.
base::Status Pairing::SendPasskeyConfirmation(const base::Context& ctx) {
  std::shared_ptr<const passkeyLinkingCache> cache;
  {
    std::lock_guard g(pendingLock);
    cache = passkeyLinking;
  }
  if (!cache) return base::Fail(base::Error::New("no passkey linking cache available"));
  // The key is empty until the continuation has been handled, so a call made too early ends here
  // with nothing sent.
  if (cache->encryptionKey.empty()) {
    return base::Fail(base::Error::New("passkey linking cache does not have an encryption key yet"));
  }
  const auto& dev = core.device();
  WACompanionReg::PairingRequest request;
  request.set_companionpublickey(ToString(dev.NoiseKey.Pub));
  request.set_companionidentitykey(ToString(dev.IdentityKey.Pub));
  // handlePair checks the "pair-success" HMAC with the device's current ADV secret. Changing it
  // after this point would make that check fail with "hmac-mismatch".
  request.set_advsecret(ToString(advSecret()));
  auto plain = proto::Encode(request);
  if (!plain) return base::Fail(base::Error::Wrap("failed to marshal PairingRequest", plain.error()));
  // Fresh for each call, since a repeat after a failed send uses the same key and GCM must not see
  // one IV twice under a key. It travels in the clear beside the ciphertext.
  Bytes iv = RandomBytes(12);
  auto sealed = gcmutil::Encrypt(cache->encryptionKey, iv, AsBytes(*plain), {});
  if (!sealed) return base::Fail(base::Error::Wrap("failed to encrypt PairingRequest", sealed.error()));
  WACompanionReg::EncryptedPairingRequest encrypted;
  encrypted.set_encryptedpayload(ToString(*sealed));
  encrypted.set_iv(ToString(iv));
  auto encoded = proto::Encode(encrypted);
  if (!encoded) return base::Fail(base::Error::Wrap("failed to marshal EncryptedPairingRequest", encoded.error()));
  auto resp = core.sendIQ(
      ctx, infoQuery{.Namespace = "md",
                     .Type = "set",
                     .To = types::ServerJID,
                     .Content = binary::NodeList{binary::Node{"encrypted_pairing_request", {}, ToBytes(*encoded)}}});
  if (!resp) return base::Fail(resp.error());
  std::lock_guard g(pendingLock);
  // Cleared only after success and only if it is still the same pairing: a failed send can be
  // repeated, and a newer pairing is left alone.
  if (passkeyLinking == cache) passkeyLinking = nullptr;
  return base::Ok();
}

}  // namespace pellix::pair
