// Parsing the service's answer for a collection, and verifying and decrypting its snapshot and patches.
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/json/writer.h"
#include "pellix/appstate/errors.h"
#include "pellix/appstate/processor.h"
#include "pellix/proto/proto_util.h"
#include "pellix/util/cbcutil/cbcutil.h"

namespace pellix::appstate {
namespace {

namespace ss = WAWebProtobufsServerSync;


const Bytes* ContentBytes(const binary::Node& n) { return std::get_if<Bytes>(&n.Content); }

std::string_view View(const Bytes& b) { return AsText(b); }

// An empty download function counts as a failed download rather than a crash, so a caller may pass
// none as long as neither the snapshot nor a patch refers to an external blob. Both failures carry
// the same outer text and differ only in the wrapped cause.
base::Result<Bytes> DownloadMutations(const base::Context& ctx, const ss::ExternalBlobReference& ref,
                                      const DownloadExternalFunc& download) {
  if (!download) return base::Fail(base::Error::Wrap("failed to download external mutations",
                                                     base::Error::New("no download function")));
  auto blob = download(ctx, ref);
  if (!blob) return base::Fail(base::Error::Wrap("failed to download external mutations", blob.error()));
  return blob;
}

// Lengths are compared first, so MACs of different length are simply unequal and ConstantTimeEqual
// gets views of the same size only.
bool Equal(ByteView a, ByteView b) { return a.size() == b.size() && ConstantTimeEqual(a, b); }

}  // namespace

// Accepts only a flat array of strings: `["mute","x"]` gives two elements, while an object, or an
// array holding a number, is an error. An empty array is accepted and gives an empty vector, so
// code that reads the first element has to check the size.
base::Result<std::vector<std::string>> ParseIndex(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  const auto* arr = v.if_array();
  if (arr == nullptr) return base::Fail(base::Error::New("index is not a JSON array"));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    const auto* s = item.if_string();
    if (s == nullptr) return base::Fail(base::Error::New("index element is not a string"));
    // The explicit length keeps zero bytes that an escape in the JSON may have put inside the
    // string.
    out.emplace_back(s->data(), s->size());
  }
  return out;
}

// The counterpart of ParseIndex. Elements are written in order, since the position of an element
// decides how it is read when a mutation is dispatched.
std::string EncodeIndex(const std::vector<std::string>& index) {
  std::string out;
  base::json::Writer w(out);
  w.BeginArray();
  for (const auto& s : index) w.String(s);
  w.EndArray();
  return out;
}

// Snapshot and patches are handled differently: the snapshot node holds only a reference to a blob
// that must be downloaded, while a patch is inline and may refer to a blob for its mutations. A
// failed download or decode drops the whole list, so no half-filled list is returned for those
// errors.
ParsedPatchList ParsePatchList(const base::Context& ctx, const binary::Node& collection,
                               const DownloadExternalFunc& download) {
  PatchList list;
  auto [snapshot_node, has_snapshot] = collection.GetOptionalChildByTag({"snapshot"});
  if (const Bytes* raw = has_snapshot ? ContentBytes(snapshot_node) : nullptr) {
    ss::ExternalBlobReference ref;
    if (auto s = proto::Decode(View(*raw), ref); !s) {
      return {std::nullopt, base::Error::Wrap("failed to unmarshal snapshot", s.error())};
    }
    auto blob = DownloadMutations(ctx, ref, download);
    if (!blob) return {std::nullopt, blob.error()};
    ss::SyncdSnapshot snapshot;
    if (auto s = proto::Decode(AsText(*blob), snapshot); !s) {
      return {std::nullopt, base::Error::Wrap("failed to unmarshal mutation list", s.error())};
    }
    list.Snapshot = std::move(snapshot);
  }
  const binary::Node& patches = collection.GetChildByTag({"patches"});
  const auto& children = patches.GetChildren();
  for (size_t i = 0; i < children.size(); ++i) {
    const binary::Node& child = children[i];
    const Bytes* raw = ContentBytes(child);
    // Children that are skipped still count towards the number in the error below. With an
    // unrelated child first and a broken patch second, the message names patch #2.
    if (child.Tag != "patch" || raw == nullptr) continue;
    ss::SyncdPatch patch;
    if (auto s = proto::Decode(View(*raw), patch); !s) {
      return {std::nullopt, base::Error::Wrap(fmt::format("failed to unmarshal patch #{}", i + 1), s.error())};
    }
    // Downloaded mutations replace the inline ones instead of being added to them, so later steps
    // read patch.mutations() without caring where they came from. An empty download is an error,
    // because a patch that points to a blob is expected to have content there.
    if (patch.has_externalmutations()) {
      auto blob = DownloadMutations(ctx, patch.externalmutations(), download);
      if (!blob) return {std::nullopt, blob.error()};
      ss::SyncdMutations downloaded;
      if (auto s = proto::Decode(AsText(*blob), downloaded); !s) {
        return {std::nullopt, base::Error::Wrap("failed to unmarshal mutation list", s.error())};
      }
      if (downloaded.mutations_size() == 0) {
        return {std::nullopt, base::Error::New("didn't get any mutations from download")};
      }
      *patch.mutable_mutations() = std::move(*downloaded.mutable_mutations());
    }
    list.Patches.push_back(std::move(patch));
  }
  // The getter gathers attribute errors, so its error is read after both attributes. That error
  // can come back together with a filled list, which means callers must check the error and not
  // just whether a list is present.
  auto ag = collection.AttrGetter();
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  return {std::move(list), ag.Error()};
}

void Processor::patchOutput::AddMAC(Bytes index_mac, Bytes value_mac) {
  AddedMACs.push_back({std::move(index_mac), std::move(value_mac)});
}

// Keeps the two lists right for a patch that touches one index several times. SET then REMOVE
// drops the pending entry and leaves the index only in RemovedMACs. REMOVE then SET leaves it in
// both, which works because storeMACs deletes before it inserts.
void Processor::patchOutput::RemoveMAC(const Bytes& index_mac) {
  RemovedMACs.push_back(index_mac);
  std::erase_if(AddedMACs, [&](const store::AppStateMutationMAC& m) { return m.IndexMAC == index_mac; });
}

// Applies the snapshot first, then each patch on top of the state the previous step left. A patch
// is validated as a whole, then decrypted, then stored, and only then does its state become
// current. The first error ends the run and is returned in Err along with the state reached.
DecodeResult Processor::DecodePatches(const base::Context& ctx, const PatchList& list, HashState initial,
                                      bool validate_macs) {
  DecodeResult out;
  size_t expected = list.Snapshot ? static_cast<size_t>(list.Snapshot->records_size()) : 0;
  for (const auto& p : list.Patches) expected += static_cast<size_t>(p.mutations_size());
  out.Mutations.reserve(expected);
  HashState current = initial;
  if (list.Snapshot) {
    if (auto s = decodeSnapshot(ctx, list.Name, *list.Snapshot, current, validate_macs, out.Mutations); !s) {
      out.Mutations.clear();
      out.State = current;
      out.Err = s.error();
      return out;
    }
  }
  for (const auto& patch : list.Patches) {
    Validated v = validatePatch(ctx, list.Name, patch, current, validate_macs);
    // Earlier patches stay applied when a later one fails validation. If v5 and v6 succeed and v7
    // fails here, State is that of v6, Mutations holds those of v5 and v6, and their MACs are
    // already in the store. Warnings are logged only on failure, when they can help explain a hash
    // mismatch.
    if (v.err) {
      if (!v.warnings.empty()) Log->Warnf("Warnings while updating hash for {}: {}", list.Name, WarningsText(v.warnings));
      out.State = current;
      out.Err = v.err;
      return out;
    }
    std::vector<const ss::SyncdMutation*> ms;
    ms.reserve(static_cast<size_t>(patch.mutations_size()));
    for (const auto& m : patch.mutations()) ms.push_back(&m);
    // Each patch gets a new patchOutput, so its MAC lists cover that patch alone and are stored
    // under its version, while the decoded mutations of all patches collect in the one shared
    // vector.
    patchOutput po{.Mutations = &out.Mutations};
    if (auto s = decodeMutations(ctx, ms, po, validate_macs, v.state.Version); !s) {
      out.State = current;
      out.Err = s.error();
      return out;
    }
    if (auto s = storeMACs(ctx, list.Name, po, v.state); !s) {
      out.State = current;
      out.Err = s.error();
      return out;
    }
    // Advancing only after storeMACs succeeds keeps the reported state from running ahead of what
    // was written.
    current = v.state;
  }
  out.State = current;
  return out;
}

base::Status Processor::decodeSnapshot(const base::Context& ctx, std::string_view name, const ss::SyncdSnapshot& snapshot,
                                       HashState& state, bool validate_macs, std::vector<Mutation>& out) {
  state.Version = snapshot.version().version();
  // A stored version 0 would read back as a corrupt row and stop every later sync of the collection.
  if (state.Version == 0) return base::Fail(base::Error::New(fmt::format("refusing snapshot of {} without a version", name)));
  // The vector gets its full size before addresses are taken. Growing it inside the loop could
  // move the elements and leave the pointers in ms dangling.
  std::vector<ss::SyncdMutation> wrapped(static_cast<size_t>(snapshot.records_size()));
  std::vector<const ss::SyncdMutation*> ms;
  ms.reserve(wrapped.size());
  for (int i = 0; i < snapshot.records_size(); ++i) {
    // Snapshot records carry no operation of their own. Wrapping each one as a SET lets the hash
    // update and the decoder treat them like patch mutations, and the operation also goes into the
    // content MAC.
    wrapped[i].set_operation(ss::SyncdMutation::SET);
    *wrapped[i].mutable_record() = snapshot.records(i);
    ms.push_back(&wrapped[i]);
  }
  // The supplier reports no previous value for any record, because a snapshot states full contents
  // and does not replace entries already in the store.
  auto warnings = state.updateHash(ms, [](ByteView, size_t) -> base::Result<std::optional<Bytes>> {
    return std::optional<Bytes>{};
  });
  if (!warnings) return base::Fail(base::Error::Wrap("failed to update state hash", warnings.error()));
  if (validate_macs) {
    auto keys = validateSnapshotMAC(ctx, name, state, AsBytes(snapshot.keyid().id()), AsBytes(snapshot.mac()));
    if (!keys) {
      if (!warnings->empty()) Log->Warnf("Warnings while updating hash for {}: {}", name, WarningsText(*warnings));
      return base::Fail(base::Error::Wrap("failed to verify snapshot", keys.error()));
    }
  }
  patchOutput po{.Mutations = &out};
  if (auto s = decodeMutations(ctx, ms, po, validate_macs, state.Version); !s) {
    return base::Fail(base::Error::Wrap(fmt::format("failed to decode snapshot of v{}", state.Version), s.error()));
  }
  return storeMACs(ctx, name, po, state);
}

// Works on a copy of the state, so the caller's state is untouched if anything fails. Version and
// hash are both updated before the MAC checks, which are computed over the new state. Nothing is
// written to the store here.
Processor::Validated Processor::validatePatch(const base::Context& ctx, std::string_view name,
                                              const ss::SyncdPatch& patch, const HashState& state, bool validate_macs) {
  Validated v{.state = state};
  v.state.Version = patch.version().version();
  std::vector<const ss::SyncdMutation*> ms;
  ms.reserve(static_cast<size_t>(patch.mutations_size()));
  for (const auto& m : patch.mutations()) ms.push_back(&m);
  auto supplier = [&](ByteView index_mac, size_t i) -> base::Result<std::optional<Bytes>> {
    // The previous value of an index may come from earlier in the same patch, which the store does
    // not know yet, so the nearest earlier mutation wins. With SET A, REMOVE A, SET A, the third
    // lookup starts at position 1, meets the REMOVE and reports no previous value without asking
    // the store. For i = 0 the loop body never runs.
    for (size_t j = i; j-- > 0;) {
      const auto& prev = *ms[j];
      if (Equal(AsBytes(prev.record().index().blob()), index_mac)) {
        if (prev.operation() == ss::SyncdMutation::REMOVE) return std::optional<Bytes>{};
        ByteView mac = valueMACOf(prev.record().value().blob());
        return std::optional<Bytes>(Bytes(mac.begin(), mac.end()));
      }
    }
    auto stored = Store.AppState->GetAppStateMutationMAC(ctx, name, Bytes(index_mac.begin(), index_mac.end()));
    if (!stored) return base::Fail(stored.error());
    // An empty MAC from the store is read as "no entry for this index", which is different from a
    // failed lookup.
    if (stored->empty()) return std::optional<Bytes>{};
    return std::optional<Bytes>(std::move(*stored));
  };
  auto warnings = v.state.updateHash(ms, supplier);
  if (!warnings) {
    v.err = base::Error::Wrap("failed to update state hash", warnings.error());
    return v;
  }
  v.warnings = std::move(*warnings);
  if (validate_macs) {
    auto keys = validateSnapshotMAC(ctx, name, v.state, AsBytes(patch.keyid().id()), AsBytes(patch.snapshotmac()));
    if (!keys) {
      v.err = keys.error();
      return v;
    }
    Bytes mac = generatePatchMAC(patch, name, keys->PatchMAC, v.state.Version);
    if (!Equal(mac, AsBytes(patch.patchmac()))) {
      v.err = base::Error::Wrap(fmt::format("failed to verify patch v{}", v.state.Version), ErrMismatchingPatchMAC);
    }
  }
  return v;
}

// Shared by snapshots and patches, which is why its messages say "patch" in both cases. The state
// must already have the new version and hash. The keys are returned so that validatePatch can
// check the patch MAC without fetching them again.
base::Result<ExpandedAppStateKeys> Processor::validateSnapshotMAC(const base::Context& ctx, std::string_view name,
                                                                  const HashState& state, ByteView key_id,
                                                                  ByteView expected) {
  auto keys = getAppStateKey(ctx, key_id);
  if (!keys) {
    return base::Fail(base::Error::Wrap(
        fmt::format("failed to get key {} to verify patch v{} MACs", UpperHex(key_id), state.Version), keys.error()));
  }
  Bytes mac = state.generateSnapshotMAC(name, keys->SnapshotMAC);
  if (!Equal(mac, expected)) {
    return base::Fail(base::Error::Wrap(fmt::format("failed to verify patch v{}", state.Version), ErrMismatchingLTHash));
  }
  return keys;
}

base::Status Processor::decodeMutations(const base::Context& ctx, const std::vector<const ss::SyncdMutation*>& mutations,
                                        patchOutput& out, bool validate_macs, uint64_t patch_version) {
  for (size_t i = 0; i < mutations.size(); ++i) {
    if (auto s = decodeMutation(ctx, *mutations[i], i + 1, out, validate_macs, patch_version); !s) return s;
  }
  return base::Ok();
}

// Checks run in the order the data becomes available: content MAC, decryption, then index MAC,
// since the index is inside the encrypted data. Without validate_macs both MAC checks are skipped,
// but the key lookup, length check, decryption and parsing can still fail. The output is touched
// only after all of them pass.
base::Status Processor::decodeMutation(const base::Context& ctx, const ss::SyncdMutation& m, size_t n,
                                       patchOutput& out, bool validate_macs, uint64_t patch_version) {
  const auto& record = m.record();
  ByteView key_id = AsBytes(record.keyid().id());
  auto keys = getAppStateKey(ctx, key_id);
  if (!keys) {
    return base::Fail(
        base::Error::Wrap(fmt::format("failed to get key {} to decode mutation", UpperHex(key_id)), keys.error()));
  }
  const std::string& blob = record.value().blob();
  // The blob is a 16-byte IV, the ciphertext and a 32-byte MAC. One of 80 bytes splits into 48
  // bytes of content, of which 32 are ciphertext, and the MAC. Without this check the iterator
  // arithmetic below could step outside a short blob.
  if (blob.size() < 16 + 32) {
    return base::Fail(base::Error::New(
        fmt::format("failed to decode mutation #{}: value blob of {} bytes is too short", n, blob.size())));
  }
  Bytes content(blob.begin(), blob.end() - 32);
  Bytes value_mac(blob.end() - 32, blob.end());
  if (validate_macs) {
    // The MAC covers the IV as well as the ciphertext. It has to be computed before Decrypt, which
    // receives a writable span over the same buffer.
    Bytes expected = generateContentMAC(m.operation(), content, key_id, keys->ValueMAC);
    if (!Equal(expected, value_mac)) {
      return base::Fail(base::Error::Wrap(fmt::format("failed to verify mutation #{}", n), ErrMismatchingContentMAC));
    }
  }
  ByteView iv(content.data(), 16);
  auto plain = cbcutil::Decrypt(keys->ValueEncryption, iv, std::span<uint8_t>(content.data() + 16, content.size() - 16));
  if (!plain) return base::Fail(base::Error::Wrap(fmt::format("failed to decrypt mutation #{}", n), plain.error()));
  WAWebProtobufSyncAction::SyncActionData data;
  if (auto s = proto::Decode(AsText(*plain), data); !s) {
    return base::Fail(base::Error::Wrap(fmt::format("failed to unmarshal mutation #{}", n), s.error()));
  }
  const std::string& index_mac = record.index().blob();
  if (validate_macs) {
    Bytes expected = generateIndexMAC(AsBytes(data.index()), keys->Index);
    if (!Equal(expected, AsBytes(index_mac))) {
      return base::Fail(base::Error::Wrap(fmt::format("failed to verify mutation #{}", n), ErrMismatchingIndexMAC));
    }
  }
  auto index = ParseIndex(data.index());
  if (!index) {
    return base::Fail(base::Error::Wrap(fmt::format("failed to unmarshal index of mutation #{}", n), index.error()));
  }
  Mutation mut;
  mut.KeyID = Bytes(key_id.begin(), key_id.end());
  mut.Operation = m.operation();
  if (data.has_value()) {
    mut.Action = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>(std::move(*data.mutable_value()));
  }
  mut.Version = data.version();
  mut.Index = std::move(*index);
  mut.IndexMAC = ToBytes(index_mac);
  // Copied, not moved, because AddMAC below still needs value_mac for a SET.
  mut.ValueMAC = value_mac;
  mut.PatchVersion = patch_version;
  if (m.operation() == ss::SyncdMutation::REMOVE) {
    out.RemoveMAC(mut.IndexMAC);
  } else {
    out.AddMAC(mut.IndexMAC, std::move(value_mac));
  }
  out.Mutations->push_back(std::move(mut));
  return base::Ok();
}

// Deletion must come before insertion: an index removed and then set again in one patch is in both
// lists, and the reverse order would delete the new MAC. The first failing write ends the sequence
// and the later ones are not tried.
base::Status Processor::storeMACs(const base::Context& ctx, std::string_view name, const patchOutput& out,
                                  const HashState& state) {
  if (auto s = Store.AppState->PutAppStateVersion(ctx, name, state.Version, state.Hash); !s) {
    return base::Fail(base::Error::Wrap("failed to update app state version in the database", s.error()));
  }
  if (auto s = Store.AppState->DeleteAppStateMutationMACs(ctx, name, out.RemovedMACs); !s) {
    return base::Fail(base::Error::Wrap("failed to remove deleted mutation MACs from the database", s.error()));
  }
  if (auto s = Store.AppState->PutAppStateMutationMACs(ctx, name, state.Version, out.AddedMACs); !s) {
    return base::Fail(base::Error::Wrap("failed to insert added mutation MACs to the database", s.error()));
  }
  return base::Ok();
}

}  // namespace pellix::appstate
