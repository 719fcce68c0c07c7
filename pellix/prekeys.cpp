// Pre-key traffic with the service: how many one-time keys it holds for us, uploading new ones, and fetching the
// bundles of other devices.
#include "pellix/prekeys.h"

#include "pellix/client.h"

namespace pellix {

using base::Error;
using base::Fail;

namespace {

// Writes the low n bytes of v, most significant first, filling the buffer from its end. With n =
// 4, 258 becomes 00 00 01 02. Bits above the n bytes are dropped without notice, so a key ID has
// to stay below 2^24 to survive its 3-byte form.
Bytes BigEndian(uint32_t v, int n) {
  Bytes out(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v & 0xff);
  return out;
}

// Shared frame of the requests here, all addressed to the server itself: "get" reads the key count
// or other devices' bundles, "set" uploads our keys.
infoQuery EncryptIQ(std::string type, binary::NodeList content) {
  return infoQuery{.Namespace = "encrypt", .Type = std::move(type), .To = types::ServerJID,
                   .Content = std::move(content)};
}

}  // namespace

// The presence of a signature alone decides the tag: with one the node becomes "skey", without one
// "key". nodeToPreKey relies on that tag to know whether it must look for a signature.
binary::Node preKeyToNode(const keys::PreKey& key) {
  binary::NodeList children{binary::Node{"id", {}, BigEndian(key.KeyID, 3)},
                            binary::Node{"value", {}, Bytes(key.Pub.begin(), key.Pub.end())}};
  if (key.Signature) {
    children.push_back(binary::Node{"signature", {}, Bytes(key.Signature->begin(), key.Signature->end())});
    return binary::Node{"skey", {}, std::move(children)};
  }
  return binary::Node{"key", {}, std::move(children)};
}

binary::NodeList preKeysToNodes(const std::vector<keys::PreKey>& keys) {
  binary::NodeList out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

// Reverses preKeyToNode, stopping at the first child that is missing, holds something other than
// bytes, or has the wrong length. A signature is demanded only under the tag "skey"; under another
// tag a signature child is ignored.
base::Result<keys::PreKey> nodeToPreKey(const binary::Node& node) {
  keys::PreKey key;
  auto [id, has_id] = node.GetOptionalChildByTag({"id"});
  if (!has_id) return Fail(Error::New("prekey node doesn't contain ID tag"));
  const auto* id_bytes = std::get_if<Bytes>(&id.Content);
  if (!id_bytes) return Fail(Error::New(fmt::format("prekey ID has unexpected content ({})", binary::KindName(id.Content))));
  // The exact length must be settled before the three bytes are indexed below.
  if (id_bytes->size() != 3) {
    return Fail(Error::New(fmt::format("prekey ID has unexpected number of bytes ({}, expected 3)", id_bytes->size())));
  }
  // Big-endian, matching BigEndian(id, 3): 01 02 03 gives 0x010203, which is 66051.
  key.KeyID = (uint32_t{(*id_bytes)[0]} << 16) | (uint32_t{(*id_bytes)[1]} << 8) | (*id_bytes)[2];
  auto [value, has_value] = node.GetOptionalChildByTag({"value"});
  if (!has_value) return Fail(Error::New("prekey node doesn't contain value tag"));
  const auto* pub = std::get_if<Bytes>(&value.Content);
  if (!pub) {
    return Fail(Error::New(fmt::format("prekey value has unexpected content ({})", binary::KindName(value.Content))));
  }
  // std::copy does not check the room at its destination, so the length is verified before the key
  // bytes are copied.
  if (pub->size() != 32) {
    return Fail(Error::New(fmt::format("prekey value has unexpected number of bytes ({}, expected 32)", pub->size())));
  }
  std::copy(pub->begin(), pub->end(), key.Pub.begin());
  if (node.Tag == "skey") {
    auto [sig, has_sig] = node.GetOptionalChildByTag({"signature"});
    if (!has_sig) return Fail(Error::New("prekey node doesn't contain signature tag"));
    const auto* sig_bytes = std::get_if<Bytes>(&sig.Content);
    if (!sig_bytes) {
      return Fail(Error::New(
          fmt::format("prekey signature has unexpected content ({})", binary::KindName(sig.Content))));
    }
    if (sig_bytes->size() != 64) {
      return Fail(Error::New(
          fmt::format("prekey signature has unexpected number of bytes ({}, expected 64)", sig_bytes->size())));
    }
    keys::Signature64 s{};
    std::copy(sig_bytes->begin(), sig_bytes->end(), s.begin());
    key.Signature = s;
  }
  return key;
}

// Builds one device's bundle from its "user" node. Registration ID, identity key and signed
// pre-key are required, and a fault in one of them fails the whole bundle; the one-time key may be
// missing. An "error" child takes precedence over everything else in the node.
base::Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id, const binary::Node& node) {
  auto [err_node, has_error] = node.GetOptionalChildByTag({"error"});
  if (has_error) return Fail(Error::New("got error getting prekeys: " + err_node.String()));
  auto [reg, has_reg] = node.GetOptionalChildByTag({"registration"});
  // A missing child and one of the wrong content type both end up as a null pointer, so the next
  // line covers them together with a wrong length. The identity key is checked in the same way.
  const auto* reg_bytes = has_reg ? std::get_if<Bytes>(&reg.Content) : nullptr;
  if (!reg_bytes || reg_bytes->size() != 4) return Fail(Error::New("invalid registration ID in prekey response"));
  PreKeyBundle bundle;
  bundle.DeviceID = static_cast<int32_t>(device_id);
  // Bytes are shifted in most significant first: 00 00 01 02 reads as 258.
  for (uint8_t b : *reg_bytes) bundle.RegistrationID = (bundle.RegistrationID << 8) | b;
  auto [keys_node, has_keys] = node.GetOptionalChildByTag({"keys"});
  // Keys are accepted either inside a "keys" child or directly in the node. The registration ID
  // above is read from the node itself in both layouts.
  const binary::Node& holder = has_keys ? keys_node : node;
  auto [identity, has_identity] = holder.GetOptionalChildByTag({"identity"});
  const auto* id_bytes = has_identity ? std::get_if<Bytes>(&identity.Content) : nullptr;
  if (!id_bytes || id_bytes->size() != 32) return Fail(Error::New("invalid identity key in prekey response"));
  std::copy(id_bytes->begin(), id_bytes->end(), bundle.IdentityKey.begin());
  auto [one_time, has_one_time] = holder.GetOptionalChildByTag({"key"});
  // No one-time key is acceptable and leaves bundle.PreKey unassigned, but one that is present and
  // malformed fails the bundle.
  if (has_one_time) {
    auto k = nodeToPreKey(one_time);
    if (!k) return Fail(Error::Wrap("invalid prekey in prekey response", k.error()));
    bundle.PreKey = std::move(*k);
  }
  auto [signed_node, has_signed] = holder.GetOptionalChildByTag({"skey"});
  // An absent signed key is replaced by an empty "skey" node, so nodeToPreKey reports it as
  // lacking its ID and no separate check is needed.
  auto sk = nodeToPreKey(has_signed ? signed_node : binary::Node{"skey", {}, {}});
  if (!sk) return Fail(Error::Wrap("invalid signed prekey in prekey response", sk.error()));
  bundle.SignedPreKeyID = sk->KeyID;
  bundle.SignedPreKeyPublic = sk->Pub;
  // The dereference relies on nodeToPreKey returning an error for an "skey" node without a
  // signature.
  bundle.SignedPreKeySignature = *sk->Signature;
  return bundle;
}

base::Result<int> Client::getServerPreKeyCount(const base::Context& ctx) {
  auto resp = sendIQ(ctx, EncryptIQ("get", {binary::Node{"count", {}, {}}}));
  if (!resp) return Fail(Error::Wrap("failed to get prekey count on server", resp.error()));
  auto ag = resp->GetChildByTag({"count"}).AttrGetter();
  int64_t value = ag.Int("value");
  // The attribute getter keeps its parse error aside, so it has to be asked after the read and
  // before the value is used.
  if (auto err = ag.Error()) return Fail(*err);
  return static_cast<int>(value);
}

// Failures are only logged. A caller learns of success through PreKeysUploaded, which is set once
// the service has answered and the store has recorded the upload.
void Client::uploadPreKeys(const base::Context& ctx, bool initial_upload) {
  // Held through the whole exchange, so a second caller waits and then sees the lastPreKeyUpload
  // left by the first.
  std::lock_guard g(uploadPreKeysLock);
  if (!lastPreKeyUpload.IsZero() &&
      lastPreKeyUpload.Add(std::chrono::duration_cast<base::Duration>(Timing.PreKeyUploadRaceWindow))
          .After(base::Time::Now())) {
    // Asked only when the last upload is still within the race window. A failed count query is
    // taken as 0, so the upload then goes ahead.
    if (getServerPreKeyCount(ctx).value_or(0) >= WantedPreKeyCount) {
      Log->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  auto pre_keys = Store->PreKeys->GetOrGenPreKeys(ctx, initial_upload ? InitialPreKeyCount : WantedPreKeyCount);
  if (!pre_keys) {
    Log->Errorf("Failed to get prekeys to upload: {}", pre_keys.error().Text());
    return;
  }
  Log->Infof("Uploading {} new prekeys to server", pre_keys->size());
  const auto& identity = Store->IdentityKey.Pub;
  // The registration ID takes 4 bytes, whereas key IDs take 3. The signed pre-key stands beside
  // the list, not in it, and gets its "skey" tag from its own signature.
  auto resp = sendIQ(ctx, EncryptIQ("set", {
                                               binary::Node{"registration", {}, BigEndian(Store->RegistrationID, 4)},
                                               binary::Node{"type", {}, Bytes{keys::kDjbType}},
                                               binary::Node{"identity", {}, Bytes(identity.begin(), identity.end())},
                                               binary::Node{"list", {}, preKeysToNodes(*pre_keys)},
                                               preKeyToNode(Store->SignedPreKey),
                                           }));
  if (!resp) {
    Log->Errorf("Failed to send request to upload prekeys: {}", resp.error().Text());
    return;
  }
  Log->Debugf("Got response to uploading prekeys");
  // back() must not be called on an empty vector. Just the last key's ID is handed to the store,
  // so the order of pre_keys matters here.
  if (!pre_keys->empty()) {
    if (auto s = Store->PreKeys->MarkPreKeysAsUploaded(ctx, pre_keys->back().KeyID); !s) {
      Log->Warnf("Failed to mark prekeys as uploaded: {}", s.error().Text());
      return;
    }
  }
  // Reached only if marking succeeded. After an earlier return the time stays as it was, so a
  // failed attempt does not open a new race window.
  lastPreKeyUpload = base::Time::Now();
  PreKeysUploaded.Set();
}

// Requests the bundles of all users in one query. A failed request or an empty answer fails the
// call, while a bad bundle is stored as the error of its own entry and leaves the other devices'
// results usable.
base::Result<PreKeyResponses> Client::fetchPreKeys(const base::Context& ctx, const std::vector<types::JID>& users) {
  binary::NodeList requests;
  for (const auto& jid : users) {
    requests.push_back(binary::Node{"user", {{"jid", jid}, {"reason", std::string("identity")}}, {}});
  }
  auto resp = sendIQ(ctx, EncryptIQ("get", {binary::Node{"key", {}, std::move(requests)}}));
  if (!resp) return Fail(Error::Wrap("failed to send prekey request", resp.error()));
  if (resp->GetChildren().empty()) return Fail(Error::New("got empty response to prekey request"));
  const binary::Node& list = resp->GetChildByTag({"list"});
  PreKeyResponses out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    // Results are keyed by the JID in the answer, not by the one requested, and its device number
    // goes into the bundle. If a JID comes twice, the later entry replaces the earlier.
    auto jid = child.AttrGetter().OptionalJIDOrEmpty("jid");
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    preKeyResp r;
    if (bundle) {
      r.bundle = std::move(*bundle);
    } else {
      r.err = bundle.error();
    }
    out[jid] = std::move(r);
  }
  return out;
}

// Turns request errors into a warning. The outer optional is empty when no users were given, in
// which case nothing is sent, or when the whole request failed.
std::optional<std::unordered_map<types::JID, std::optional<PreKeyBundle>, types::JIDHash>> Client::fetchPreKeysNoError(
    const base::Context& ctx, const std::vector<types::JID>& users) {
  if (users.empty()) return std::nullopt;
  auto resp = fetchPreKeys(ctx, users);
  if (!resp) {
    std::string list;
    // The separator is added only once the list has text, so two users print as "a b".
    for (const auto& u : users) list += (list.empty() ? "" : " ") + u.String();
    Log->Warnf("Failed to fetch prekeys for [{}] with no existing session: {}", list, resp.error().Text());
    return std::nullopt;
  }
  std::unordered_map<types::JID, std::optional<PreKeyBundle>, types::JIDHash> out;
  for (const auto& jid : users) {
    auto it = resp->find(jid);
    // The answer left this user out: the entry is present but holds no bundle.
    if (it == resp->end()) {
      out[jid] = std::nullopt;
    } else if (it->second.err) {
      Log->Warnf("Failed to fetch prekey for {}: {}", jid.String(), it->second.err->Text());
    } else {
      out[jid] = it->second.bundle;
    }
  }
  return out;
}

}  // namespace pellix
