// The app-state codec: keys with their cache, and the decoding, encoding and recovery of patches and snapshots.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/appstate/hash.h"
#include "pellix/appstate/keys.h"
#include "pellix/appstate/patch_info.h"
#include "pellix/appstate/patch_list.h"
#include "pellix/store/device.h"
#include "pellix/util/log/logger.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace pellix::appstate {

// A fresh random value of n bytes, or the failure of the random source.
using RandomSource = std::function<base::Result<Bytes>(size_t n)>;
RandomSource SecureRandom();

struct DecodeResult {
  std::vector<Mutation> Mutations;
  HashState State;
  std::optional<base::Error> Err;
};

class Processor {
 public:
  Processor(store::Device& device, log::LoggerPtr log);

  // The expanded keys of a stored key, cached; ErrKeyNotFound when the store has no such key.
  base::Result<ExpandedAppStateKeys> getAppStateKey(const base::Context& ctx, ByteView key_id);
  // Ids the list needs and the key store lacks, first seen first.
  std::vector<Bytes> GetMissingKeyIDs(const base::Context& ctx, const PatchList& pl);

  // Verifies (unless validate_macs is off) and decrypts the list, storing the state after the snapshot and each patch.
  DecodeResult DecodePatches(const base::Context& ctx, const PatchList& list, HashState initial, bool validate_macs);

  // The marshalled SyncdPatch of the patch, on top of the state; stores nothing.
  base::Result<Bytes> EncodePatch(const base::Context& ctx, ByteView key_id, const HashState& state,
                                  PatchInfo& patch);

  // Replaces the collection's stored state with a plain snapshot from the primary phone.
  base::Result<std::vector<Mutation>> ProcessRecovery(
      const base::Context& ctx, const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& snapshot);

  // The same in two steps, so that the state is replaced only once the snapshot's events were handled: a
  // redelivered snapshot whose handling failed then still finds the old version and is handled again.
  struct Recovery {
    std::string name;
    uint64_t version = 0;
    std::array<uint8_t, 128> hash{};
    std::vector<store::AppStateMutationMAC> macs;
    std::vector<Mutation> mutations;
  };
  // Checks the snapshot and looks up its keys; stores nothing.
  base::Result<Recovery> PrepareRecovery(
      const base::Context& ctx, const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& snapshot);
  // Stores the snapshot's version, hash and MAC rows in place of the collection's.
  base::Status StoreRecovery(const base::Context& ctx, const Recovery& recovery);

  store::Device& Store;
  const log::LoggerPtr Log;
  // Fresh IVs; replaceable so that a failing source can be tried.
  RandomSource Random = SecureRandom();

 private:
  struct patchOutput {
    std::vector<Bytes> RemovedMACs{};
    std::vector<store::AppStateMutationMAC> AddedMACs{};
    std::vector<Mutation>* Mutations = nullptr;
    void AddMAC(Bytes index_mac, Bytes value_mac);
    void RemoveMAC(const Bytes& index_mac);
  };

  base::Status decodeSnapshot(const base::Context& ctx, std::string_view name,
                              const WAWebProtobufsServerSync::SyncdSnapshot& snapshot, HashState& state,
                              bool validate_macs, std::vector<Mutation>& out);
  struct Validated {
    std::vector<base::Error> warnings{};
    HashState state{};
    std::optional<base::Error> err{};
  };
  Validated validatePatch(const base::Context& ctx, std::string_view name,
                          const WAWebProtobufsServerSync::SyncdPatch& patch, const HashState& state,
                          bool validate_macs);
  base::Result<ExpandedAppStateKeys> validateSnapshotMAC(const base::Context& ctx, std::string_view name,
                                                         const HashState& state, ByteView key_id,
                                                         ByteView expected);
  base::Status decodeMutations(const base::Context& ctx,
                               const std::vector<const WAWebProtobufsServerSync::SyncdMutation*>& mutations,
                               patchOutput& out, bool validate_macs, uint64_t patch_version);
  base::Status decodeMutation(const base::Context& ctx, const WAWebProtobufsServerSync::SyncdMutation& m, size_t n,
                              patchOutput& out, bool validate_macs, uint64_t patch_version);
  base::Status storeMACs(const base::Context& ctx, std::string_view name, const patchOutput& out,
                         const HashState& state);

  std::mutex keyCacheLock;
  std::map<std::string, ExpandedAppStateKeys> keyCache;  // guarded by keyCacheLock; entries are never removed
};

// Un-gzips (when flagged) and parses the phone's recovery snapshot.
base::Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> ParseRecovery(
    const std::string& collection_snapshot, bool is_compressed);

// Decompressed recovery snapshots larger than this are refused.
inline constexpr size_t kMaxRecoverySnapshotSize = 64u << 20;

}  // namespace pellix::appstate
