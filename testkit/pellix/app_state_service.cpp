/*
 * Plays both the service that stores collections and the phone that writes to them. PhonePatch
 * builds a signed patch and hands it to Apply; a client's request comes through Attach to Answer,
 * which records it, reads any patch with Read, and either applies or refuses it. CollectionNode
 * then reports state as a snapshot or as pages of patches. One mutex guards everything: the public
 * methods and Answer take it, while DeriveKeys, Apply, Read and CollectionNode rely on the caller,
 * since std::mutex cannot be locked twice by one thread.
 */
#include "testkit/pellix/app_state_service.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/json/writer.h"
#include "pellix/types/servers.h"
#include "pellix/util/hkdfutil/hkdfutil.h"
#include "testkit/pellix/app_state_crypto.h"

namespace testkit {

using pellix::Bytes;
using pellix::ByteView;
using pellix::binary::Node;
using pellix::binary::NodeList;
namespace ss = WAWebProtobufsServerSync;

namespace {

using app_state_crypto::BE64;
using app_state_crypto::LaneSum;
using app_state_crypto::Mac;

std::string Str(ByteView b) { return std::string(b.begin(), b.end()); }

// An attribute that is missing and one that holds something other than text both come back empty,
// so callers treat empty as absent.
std::string Attr(const Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  if (it == n.Attrs.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

}  // namespace

// key_data_ must have its 32 bytes before DeriveKeys runs, because that fills the buffer in place
// and takes its length from it.
AppStateService::AppStateService() : key_id_{0, 0, 0, 0, 0x42, 0x17}, key_data_(32) { DeriveKeys(); }

void AppStateService::DeriveKeys() {
  RAND_bytes(key_data_.data(), static_cast<int>(key_data_.size()));
  // The 160 bytes are cut into five 32-byte keys in the order of keys_: keys_[2], the value MAC
  // key, is bytes 64 to 95.
  Bytes all = pellix::hkdfutil::Expand(key_data_, {}, pellix::AsBytes("WhatsApp Mutation Keys"), 160);
  for (size_t i = 0; i < 5; ++i) keys_[i] = Bytes(all.begin() + static_cast<long>(32 * i), all.begin() + static_cast<long>(32 * i + 32));
}

void AppStateService::RotateKey() {
  std::lock_guard lock(mu_);
  // The id changes together with the key bytes under one lock, so no reader sees a new id with old
  // data. The first rotation turns the last byte from 0x17 into 0x18.
  ++key_id_.back();
  DeriveKeys();
}

Bytes AppStateService::KeyID() const {
  std::lock_guard lock(mu_);
  return key_id_;
}

Bytes AppStateService::KeyData() const {
  std::lock_guard lock(mu_);
  return key_data_;
}

// Holds the current key only. A client that has to read records written before a RotateKey needs a
// share taken before it too.
WAWebProtobufsE2E::AppStateSyncKeyShare AppStateService::KeyShare() const {
  std::lock_guard lock(mu_);
  WAWebProtobufsE2E::AppStateSyncKeyShare share;
  auto* key = share.add_keys();
  key->mutable_keyid()->set_keyid(Str(key_id_));
  key->mutable_keydata()->set_keydata(Str(key_data_));
  key->mutable_keydata()->mutable_fingerprint()->set_rawid(7);
  key->mutable_keydata()->set_timestamp(1700000000000);
  return share;
}

void AppStateService::Attach(ScriptedService& service) {
  // The handler keeps a bare pointer to this object, which must outlive the route. Answer has
  // released mu_ by the time its node is sent.
  service.Route({"w:sync:app:state", "set", "sync"},
                [this](ScriptedSession& s, const Node& request) { s.Send(Answer(request)); });
}

// Works in a fixed order: build the mutations, compute the hash they lead to, sign the snapshot
// MAC, then the patch MAC that covers it, and only then apply. A collection named for the first
// time starts at version 0, so its first patch is version 1.
void AppStateService::PhonePatch(const std::string& name, const std::vector<Change>& changes) {
  std::lock_guard lock(mu_);
  Collection& c = collections_[name];
  ss::SyncdPatch patch;
  for (const auto& change : changes) {
    std::string index;
    base::json::Writer w(index);
    w.BeginArray();
    for (const auto& s : change.index) w.String(s);
    w.EndArray();
    WAWebProtobufSyncAction::SyncActionData data;
    data.set_index(index);
    // A REMOVE carries no value but is still encrypted with its index, which is how a reader
    // learns what was removed.
    if (change.value) *data.mutable_value() = *change.value;
    data.set_padding("");
    data.set_version(change.version);
    Bytes iv(16);
    RAND_bytes(iv.data(), 16);
    Bytes content = iv;
    Bytes ct = app_state_crypto::Encrypt(keys_[1], iv, pellix::AsBytes(data.SerializeAsString()));
    content.insert(content.end(), ct.begin(), ct.end());
    // The value MAC covers the IV and ciphertext, so it is computed before being appended. The
    // finished blob is IV, ciphertext, then 32 bytes of MAC, and later steps take the MAC from its
    // end.
    Bytes vmac = app_state_crypto::ValueMac(keys_[2], change.value ? 1 : 2, key_id_, content);
    content.insert(content.end(), vmac.begin(), vmac.end());
    auto* m = patch.add_mutations();
    m->set_operation(change.value ? ss::SyncdMutation::SET : ss::SyncdMutation::REMOVE);
    m->mutable_record()->mutable_index()->set_blob(Str(Mac(EVP_sha256(), keys_[0], {pellix::AsBytes(index)})));
    m->mutable_record()->mutable_value()->set_blob(Str(content));
    m->mutable_record()->mutable_keyid()->set_id(Str(key_id_));
  }
  // This is a copy because Apply moves c.hash itself at the end; moving it here as well would
  // count the patch twice. The steps below must stay in line with Apply, or the signed hash would
  // differ from the stored one.
  std::array<uint8_t, 128> hash = c.hash;
  // The new state's hash, for the snapshot MAC: the patch's own effect on the records.
  {
    std::map<std::string, Bytes> values;
    for (const auto& [k, r] : c.records) values[k] = r.value_mac;
    for (const auto& m : patch.mutations()) {
      const std::string& k = m.record().index().blob();
      if (auto it = values.find(k); it != values.end()) {
        LaneSum(hash, it->second, true);
        values.erase(it);
      }
      if (m.operation() == ss::SyncdMutation::SET) {
        const std::string& blob = m.record().value().blob();
        Bytes vm(blob.end() - 32, blob.end());
        LaneSum(hash, vm, false);
        values[k] = vm;
      }
    }
  }
  uint64_t version = c.version + 1;
  Bytes smac = Mac(EVP_sha256(), keys_[3], {hash, BE64(version), pellix::AsBytes(name)});
  // The patch MAC runs over the snapshot MAC first, then the value MACs in mutation order, REMOVEs
  // included.
  Bytes joined(smac);
  for (const auto& m : patch.mutations()) {
    const std::string& blob = m.record().value().blob();
    joined.insert(joined.end(), blob.end() - 32, blob.end());
  }
  Bytes pmac = Mac(EVP_sha256(), keys_[4], {joined, BE64(version), pellix::AsBytes(name)});
  patch.set_snapshotmac(Str(smac));
  patch.set_patchmac(Str(pmac));
  patch.mutable_keyid()->set_id(Str(key_id_));
  patch.mutable_version()->set_version(version);
  Apply(c, patch);
}

// Both the phone's and the client's patches end here. An index already held is subtracted and
// erased before a SET adds its new MAC, so replacing a record leaves the hash as if the old value
// had never been there.
void AppStateService::Apply(Collection& c, const ss::SyncdPatch& patch) {
  for (const auto& m : patch.mutations()) {
    const std::string& k = m.record().index().blob();
    if (auto it = c.records.find(k); it != c.records.end()) {
      LaneSum(c.hash, it->second.value_mac, true);
      c.records.erase(it);
    }
    if (m.operation() == ss::SyncdMutation::SET) {
      const std::string& blob = m.record().value().blob();
      Bytes vm(blob.end() - 32, blob.end());
      LaneSum(c.hash, vm, false);
      c.records[k] = Record{m.record(), vm};
    }
  }
  // The number comes from the patch, so callers must set the patch's version before calling.
  c.version = patch.version().version();
  c.patches.push_back(patch);
}

uint64_t AppStateService::Version(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = collections_.find(name);
  // An unknown collection reads as version 0 and, unlike a lookup with [], is not created.
  return it == collections_.end() ? 0 : it->second.version;
}

void AppStateService::SetPageSize(size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}

void AppStateService::SetAlwaysConflict(bool on) {
  std::lock_guard lock(mu_);
  always_conflict_ = on;
}

void AppStateService::ServeSnapshotsFrom(MediaHost& host) {
  std::lock_guard lock(mu_);
  host_ = &host;
}

void AppStateService::RefuseNextPatches(int n) {
  std::lock_guard lock(mu_);
  refuse_next_ = n;
}

std::vector<AppStateService::SentPatch> AppStateService::SentPatches() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// Returns the serialized snapshot unencrypted. Blobs are kept by path without a query, so only
// references made without a host are found here.
base::Result<Bytes> AppStateService::Download(const ss::ExternalBlobReference& ref) const {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(ref.directpath());
  if (it == blobs_.end()) return base::Fail(base::Error::New("no blob at " + ref.directpath()));
  return it->second;
}

std::vector<AppStateService::Request> AppStateService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A snapshot answer carries the whole state and an empty patch list; otherwise only patches newer
// than `after` are listed, or all from the first when it is absent. A collection still at version
// 0 gets no snapshot even if asked.
Node AppStateService::CollectionNode(const std::string& name, Collection& c, std::optional<uint64_t> after,
                                     bool snapshot) {
  NodeList children;
  if (snapshot && c.version > 0) {
    ss::SyncdSnapshot snap;
    snap.mutable_version()->set_version(c.version);
    for (const auto& [k, r] : c.records) *snap.add_records() = r.record;
    // The snapshot is signed under the current key, while each record inside keeps the key id it
    // was written with.
    snap.set_mac(Str(Mac(EVP_sha256(), keys_[3], {c.hash, BE64(c.version), pellix::AsBytes(name)})));
    snap.mutable_keyid()->set_id(Str(key_id_));
    std::string path = fmt::format("/app-state/{}/{}", name, c.version);
    const Bytes plain = pellix::ToBytes(snap.SerializeAsString());
    ss::ExternalBlobReference ref;
    ref.set_directpath(path);
    if (host_ != nullptr) {
      auto up = app_state_crypto::EncryptMedia(plain);
      host_->Put(path, up.blob);
      ref.set_directpath(path + "?ccb=11-4");  // direct paths carry a query, which the client extends
      ref.set_mediakey(Str(up.media_key));
      ref.set_filesha256(Str(up.file_sha256));
      ref.set_fileencsha256(Str(up.file_enc_sha256));
      ref.set_filesizebytes(plain.size());
    } else {
      ref.set_mediakey(std::string(32, 'k'));
    }
    blobs_[path] = plain;
    children.push_back(Node{"snapshot", {}, pellix::ToBytes(ref.SerializeAsString())});
  }
  NodeList patches;
  bool more = false;
  if (!snapshot) {
    for (const auto& p : c.patches) {
      if (p.version().version() <= after.value_or(0)) continue;
      // The page is checked before adding, so `more` is set only when a further patch exists. With
      // a page size of 2, after 2 and newest 5, patches 3 and 4 go out and 5 sets the flag; the
      // version attribute still says 5.
      if (patches.size() == page_size_) {
        more = true;
        break;
      }
      patches.push_back(Node{"patch", {}, pellix::ToBytes(p.SerializeAsString())});
    }
  }
  children.push_back(Node{"patches", {}, std::move(patches)});
  pellix::binary::AttrMap attrs{{"name", name}, {"version", std::to_string(c.version)}};
  if (more) attrs.emplace("has_more_patches", std::string("true"));
  return Node{"collection", std::move(attrs), std::move(children)};
}

Node AppStateService::Answer(const Node& request) {
  std::lock_guard lock(mu_);
  const Node& col = request.GetChildByTag({"sync", "collection"});
  Request r;
  r.name = Attr(col, "name");
  if (auto v = Attr(col, "version"); !v.empty()) r.version = std::stoull(v);
  r.return_snapshot = Attr(col, "return_snapshot") == "true";
  auto [patch_node, has_patch] = col.GetOptionalChildByTag({"patch"});
  r.has_patch = has_patch;
  // Recorded before the patch is parsed, so Requests() also shows requests answered with an error.
  requests_.push_back(r);
  Collection& c = collections_[r.name];
  if (!has_patch) return ScriptedService::Result(request, NodeList{Node{"sync", {}, NodeList{CollectionNode(r.name, c, r.version, r.return_snapshot)}}});

  ss::SyncdPatch sent;
  const auto* raw = std::get_if<Bytes>(&patch_node.Content);
  if (raw == nullptr || !sent.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return ScriptedService::ErrorAnswer(request, 400, "bad-request");
  }
  // A request without a version counts as building on 0, which fits a collection nobody has
  // written to.
  const uint64_t base = r.version.value_or(0);
  const bool refuse = always_conflict_ || refuse_next_ > 0 || base != c.version;
  // The count drops for each patch that parses, even one refused for another reason.
  // RefuseNextPatches(1) refuses one patch, and the next is judged by its base version.
  if (refuse_next_ > 0) --refuse_next_;
  // Read must come before Apply, as it compares with the state the client built on. Problems it
  // finds do not cause a refusal; tests look for them in SentPatches().
  sent_.push_back(Read(r.name, c, base, sent));
  sent_.back().taken = !refuse;
  if (refuse) {
    // The refusal also brings the patches the client lacks: one that built on 3 when the newest is
    // 5 gets 4 and 5 with the 409, page size permitting.
    Node answer = CollectionNode(r.name, c, r.version, false);
    answer.Attrs["type"] = std::string("error");
    auto& kids = std::get<NodeList>(answer.Content);
    kids.insert(kids.begin(), Node{"error", {{"code", std::string("409")}, {"text", std::string("conflict")}}, {}});
    return ScriptedService::Result(request, NodeList{Node{"sync", {}, NodeList{std::move(answer)}}});
  }
  // The base equals c.version here, so this is the same number the client's MACs are expected to
  // cover, and later syncs hand the patch out under it.
  sent.mutable_version()->set_version(c.version + 1);
  Apply(c, sent);
  return ScriptedService::Result(
      request, NodeList{Node{"sync", {}, NodeList{Node{"collection", {{"name", r.name}, {"version", std::to_string(c.version)}}, {}}}}});
}

}  // namespace testkit
