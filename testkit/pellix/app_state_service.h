// The app-state side of the scripted service and the primary phone: collections of records kept by the service,
// changes the phone makes to them (encrypted and authenticated under the phone's sync key, written here with OpenSSL
// directly rather than with the library's own codec), full syncs served from a snapshot blob, paging, and patches the
// client sends, which are taken when they build on the newest version and refused with a 409 conflict otherwise. Each
// sent patch is read back with the phone's keys, as a device sharing them would: its records decrypted and every MAC
// checked, the snapshot MAC against the collection's own LTHash.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pellix/binary/node.h"
#include "pellix/util/bytes.h"
#include "testkit/pellix/media_host.h"
#include "testkit/pellix/scripted_service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace testkit {

class AppStateService {
 public:
  // One change of the phone: a SET with a value, or a REMOVE when value is absent.
  struct Change {
    std::vector<std::string> index;
    std::optional<WAWebProtobufSyncAction::SyncActionValue> value;
    int32_t version = 2;
  };
  // A request for a collection as the service saw it.
  struct Request {
    std::string name;
    std::optional<uint64_t> version;
    bool return_snapshot = false;
    bool has_patch = false;
  };
  // One mutation of a sent patch, decrypted.
  struct SentMutation {
    bool set = false;  // SET, else REMOVE
    std::vector<std::string> index;
    WAWebProtobufSyncAction::SyncActionValue value;
    int32_t version = 0;
  };
  // A patch a client sent, as the service read it.
  struct SentPatch {
    std::string name;
    uint64_t base_version = 0;  // the version the client built on
    bool taken = false;
    std::vector<SentMutation> mutations;
    // What did not check out (a MAC, a record that does not decrypt, an unknown key); empty for a sound patch. The
    // snapshot MAC is checked only when the patch builds on the collection's newest version.
    std::vector<std::string> problems;
  };

  AppStateService();
  AppStateService(const AppStateService&) = delete;
  AppStateService& operator=(const AppStateService&) = delete;

  // Answers the service's "w:sync:app:state" requests from now on.
  void Attach(ScriptedService& service);

  // The phone's current sync key and its share, as a protocol message would carry it.
  pellix::Bytes KeyID() const;
  pellix::Bytes KeyData() const;
  WAWebProtobufsE2E::AppStateSyncKeyShare KeyShare() const;
  // The phone starts a new sync key: later patches and snapshots are written under it, records already written keep
  // theirs, and sent patches are read with it.
  void RotateKey();

  // The phone changes a collection: one patch with these changes, numbered after the newest.
  void PhonePatch(const std::string& name, const std::vector<Change>& changes);
  uint64_t Version(const std::string& name) const;

  // At most this many patches per answer; more are announced with "has_more_patches".
  void SetPageSize(size_t n);
  // Refuses every sent patch with a 409 conflict, whatever version it builds on.
  void SetAlwaysConflict(bool on);
  // Refuses the next n sent patches with a 409 conflict, whatever version they build on.
  void RefuseNextPatches(int n);

  // Snapshots from now on are uploaded to this host, encrypted as the phone uploads them, so that a client in
  // another process downloads them like any other media; without a host, Download() hands them out.
  void ServeSnapshotsFrom(MediaHost& host);

  // The snapshot blob a "snapshot" reference points at.
  base::Result<pellix::Bytes> Download(const WAWebProtobufsServerSync::ExternalBlobReference& ref) const;
  std::vector<Request> Requests() const;
  std::vector<SentPatch> SentPatches() const;

 private:
  struct Record {
    WAWebProtobufsServerSync::SyncdRecord record;
    pellix::Bytes value_mac;
  };
  struct Collection {
    uint64_t version = 0;
    std::array<uint8_t, 128> hash{};
    std::map<std::string, Record> records;  // by index MAC
    std::vector<WAWebProtobufsServerSync::SyncdPatch> patches;
  };

  pellix::binary::Node Answer(const pellix::binary::Node& request);
  pellix::binary::Node CollectionNode(const std::string& name, Collection& c, std::optional<uint64_t> after,
                                      bool snapshot);
  // Moves the collection's records and hash by a patch's mutations.
  void Apply(Collection& c, const WAWebProtobufsServerSync::SyncdPatch& patch);
  // Decrypts and checks a sent patch that builds on `base` against the collection as it stands.
  SentPatch Read(const std::string& name, const Collection& c, uint64_t base,
                 const WAWebProtobufsServerSync::SyncdPatch& patch) const;

  // Draws new key bytes and derives keys_ from them; call with mu_ held (or before the service is reachable).
  void DeriveKeys();

  mutable std::mutex mu_;
  pellix::Bytes key_id_;                // guarded by mu_
  pellix::Bytes key_data_;              // guarded by mu_
  std::array<pellix::Bytes, 5> keys_;  // guarded by mu_; index, value encryption, value MAC, snapshot MAC, patch MAC
  std::map<std::string, Collection> collections_;  // guarded by mu_
  std::map<std::string, pellix::Bytes> blobs_;     // guarded by mu_; by direct path
  std::vector<Request> requests_;                  // guarded by mu_
  std::vector<SentPatch> sent_;                    // guarded by mu_
  int refuse_next_ = 0;                            // guarded by mu_
  size_t page_size_ = 1000;                        // guarded by mu_
  bool always_conflict_ = false;                   // guarded by mu_
  MediaHost* host_ = nullptr;                      // guarded by mu_
};

}  // namespace testkit
