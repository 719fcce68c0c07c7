// Building, encrypting and authenticating a patch to send.
#include <fmt/format.h>
#include <openssl/rand.h>

#include "pellix/appstate/processor.h"
#include "pellix/proto/proto_util.h"
#include "pellix/util/cbcutil/cbcutil.h"

namespace pellix::appstate {
namespace {

namespace ss = WAWebProtobufsServerSync;
namespace sa = WAWebProtobufSyncAction;

// Turns a requested chat change into an encrypted and authenticated patch. The Build functions
// fill a PatchInfo with a patch type, index parts and action values, and Processor::EncodePatch
// encrypts each mutation, advances a copy of the hash state, and computes the snapshot MAC and
// then the patch MAC. The caller's HashState stays as it was, and the advanced one is not
// returned. Without a last message time, the ranges built here use the current time.
sa::SyncActionMessageRange newMessageRange(base::Time last_message_ts,
                                                           const WACommon::MessageKey* key) {
  if (last_message_ts.IsZero()) last_message_ts = base::Time::Now();
  sa::SyncActionMessageRange range;
  range.set_lastmessagetimestamp(last_message_ts.Unix());
  if (key != nullptr) {
    auto* m = range.add_messages();
    *m->mutable_key() = *key;
    m->set_timestamp(last_message_ts.Unix());
  }
  return range;
}

// Shared by BuildPin and BuildArchive, so both write the same index and version for a pin.
MutationInfo newPinMutationInfo(const types::JID& target, bool pin) {
  MutationInfo m{.Index = {"pin_v1", target.String()}, .Version = 5};
  m.Value.mutable_pinaction()->set_pinned(pin);
  return m;
}

}  // namespace

RandomSource SecureRandom() {
  return [](size_t n) -> base::Result<Bytes> {
    Bytes out(n);
    // RAND_bytes returns 1 on success only. A request for zero bytes skips it and yields an empty
    // result. The length has to fit in an int.
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return base::Fail(base::Error::New("secure random source failed"));
    }
    return out;
  };
}

PatchInfo BuildMuteAbs(const types::JID& target, bool mute, std::optional<int64_t> mute_end) {
  MutationInfo m{.Index = {"mute", target.String()}, .Version = 2};
  auto* action = m.Value.mutable_muteaction();
  action->set_muted(mute);
  // An explicit end is sent even with mute false. Without one, muting gets -1, which means for
  // ever, and unmuting leaves the field unset.
  if (mute_end) {
    action->set_muteendtimestamp(*mute_end);
  } else if (mute) {
    action->set_muteendtimestamp(-1);
  }
  // The type is more than a label: EncodePatch puts it into both MACs and uses it to look up
  // earlier value MACs.
  PatchInfo p{.Type = std::string(WAPatchRegularHigh)};
  p.Mutations.push_back(std::move(m));
  return p;
}

PatchInfo BuildPin(const types::JID& target, bool pin) {
  PatchInfo p{.Type = std::string(WAPatchRegularLow)};
  p.Mutations.push_back(newPinMutationInfo(target, pin));
  return p;
}

PatchInfo BuildArchive(const types::JID& target, bool archive, base::Time last_message_ts,
                       const WACommon::MessageKey* last_message_key) {
  MutationInfo m{.Index = {"archive", target.String()}, .Version = 3};
  auto* action = m.Value.mutable_archivechataction();
  action->set_archived(archive);
  *action->mutable_messagerange() = newMessageRange(last_message_ts, last_message_key);
  PatchInfo p{.Type = std::string(WAPatchRegularLow)};
  p.Mutations.push_back(std::move(m));
  // Archiving also unpins the chat in the same patch; unarchiving does not pin it again.
  if (archive) p.Mutations.push_back(newPinMutationInfo(target, false));
  return p;
}

PatchInfo BuildMarkChatAsRead(const types::JID& target, bool read, base::Time last_message_ts,
                              const WACommon::MessageKey* last_message_key) {
  MutationInfo m{.Index = {"markChatAsRead", target.String()}, .Version = 3};
  auto* action = m.Value.mutable_markchatasreadaction();
  action->set_read(read);
  *action->mutable_messagerange() = newMessageRange(last_message_ts, last_message_key);
  PatchInfo p{.Type = std::string(WAPatchRegularLow)};
  p.Mutations.push_back(std::move(m));
  return p;
}

base::Result<Bytes> Processor::EncodePatch(const base::Context& ctx, ByteView key_id, const HashState& state,
                                           PatchInfo& patch) {
  auto keys = getAppStateKey(ctx, key_id);
  if (!keys) {
    return base::Fail(base::Error::Wrap(
        fmt::format("failed to get app state key details with key ID {}", Hex(key_id)), keys.error()));
  }
  // Written back into the caller's patch, and shared by all its mutations.
  if (patch.Timestamp.IsZero()) patch.Timestamp = base::Time::Now();
  std::string key_id_text = ToString(key_id);
  std::vector<ss::SyncdMutation> mutations;
  mutations.reserve(patch.Mutations.size());
  for (auto& info : patch.Mutations) {
    // Milliseconds here, whereas message ranges carry seconds.
    info.Value.set_timestamp(base::Millis(patch.Timestamp));
    // Encoded once for both the encrypted data and the index MAC, so the two describe the same
    // bytes.
    std::string index = EncodeIndex(info.Index);
    sa::SyncActionData data;
    data.set_index(index);
    *data.mutable_value() = info.Value;
    data.set_padding("");
    data.set_version(info.Version);
    auto plain = proto::Encode(data);
    if (!plain) return base::Fail(base::Error::Wrap("failed to marshal mutation", plain.error()));
    // Every mutation gets a fresh IV of one block; an unset source is an error.
    auto iv = Random ? Random(cbcutil::kBlockSize) : base::Result<Bytes>(base::Fail(base::Error::New("no random source")));
    if (!iv) return base::Fail(base::Error::Wrap("failed to encrypt mutation", iv.error()));
    auto ciphertext = cbcutil::Encrypt(keys->ValueEncryption, ByteView(*iv), AsBytes(*plain));
    if (!ciphertext) return base::Fail(base::Error::Wrap("failed to encrypt mutation", ciphertext.error()));
    // Encryption has to be done by now, since this moves the IV away. The final blob is IV,
    // ciphertext, value MAC, and the MAC covers the first two parts.
    Bytes content = std::move(*iv);
    content.insert(content.end(), ciphertext->begin(), ciphertext->end());
    Bytes value_mac = generateContentMAC(ss::SyncdMutation::SET, content, key_id, keys->ValueMAC);
    Bytes index_mac = generateIndexMAC(AsBytes(index), keys->Index);
    ss::SyncdMutation m;
    m.set_operation(ss::SyncdMutation::SET);
    auto* record = m.mutable_record();
    record->mutable_index()->set_blob(ToString(index_mac));
    content.insert(content.end(), value_mac.begin(), value_mac.end());
    record->mutable_value()->set_blob(ToString(content));
    record->mutable_keyid()->set_id(key_id_text);
    mutations.push_back(std::move(m));
  }
  HashState next = state;
  // These pointers refer into mutations, so that vector must stay untouched until updateHash
  // returns; its elements are moved out only later.
  std::vector<const ss::SyncdMutation*> ms;
  for (const auto& m : mutations) ms.push_back(&m);
  // Supplies the value MAC last stored for an index. An empty one means there is no earlier value
  // and becomes nullopt, while a failed read stops the encoding.
  auto warnings = next.updateHash(ms, [&](ByteView index_mac, size_t) -> base::Result<std::optional<Bytes>> {
    auto stored = Store.AppState->GetAppStateMutationMAC(ctx, patch.Type, Bytes(index_mac.begin(), index_mac.end()));
    if (!stored) return base::Fail(stored.error());
    if (stored->empty()) return std::optional<Bytes>{};
    return std::optional<Bytes>(std::move(*stored));
  });
  if (!warnings) return base::Fail(base::Error::Wrap("failed to update state hash", warnings.error()));
  // Warnings are only logged; the patch is still built.
  if (!warnings->empty()) {
    Log->Warnf("Warnings while updating hash for {} (sending new app state): {}", patch.Type, WarningsText(*warnings));
  }
  // Has to come before both MACs: starting from version 4, the patch MAC is computed for version
  // 5.
  next.Version++;
  Bytes snapshot_mac = next.generateSnapshotMAC(patch.Type, keys->SnapshotMAC);
  ss::SyncdPatch out;
  out.set_snapshotmac(ToString(snapshot_mac));
  out.mutable_keyid()->set_id(key_id_text);
  for (auto& m : mutations) *out.add_mutations() = std::move(m);
  // Computed over the patch itself, so the snapshot MAC, key ID and mutations must already be in
  // place.
  Bytes patch_mac = generatePatchMAC(out, patch.Type, keys->PatchMAC, next.Version);
  out.set_patchmac(ToString(patch_mac));
  auto bytes = proto::Encode(out);
  if (!bytes) return base::Fail(base::Error::Wrap("failed to marshal compiled patch", bytes.error()));
  return ToBytes(*bytes);
}

}  // namespace pellix::appstate
