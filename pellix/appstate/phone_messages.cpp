// What the own primary phone sends about app state: new sync keys, and whole collections for a fatal recovery.
#include <fmt/format.h>

#include "pellix/appstate/app_state_sync.h"
#include "pellix/appstate/hash.h"
#include "pellix/proto/proto_util.h"
#include "pellix/types/events/events.h"

namespace pellix::appstate {
bool AppStateSync::handleAppStateRecovery(
    const base::Context& ctx, const std::string& request_id,
    const google::protobuf::RepeatedPtrField<
        WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>& results) {
  if (results.empty() || !results[0].has_syncdsnapshotfatalrecoveryresponse()) {
    log_->Warnf("No app state recovery data received for {}", request_id);
    return true;
  }
  if (results.size() > 1) {
    log_->Warnf("Unexpected number of app state recovery results for {}: {}", request_id, results.size());
  }
  const auto& response = results[0].syncdsnapshotfatalrecoveryresponse();
  auto snapshot = ParseRecovery(response.collectionsnapshot(), response.iscompressed());
  if (!snapshot) {
    log_->Warnf("Failed to parse app state recovery blob for {}: {}", request_id, snapshot.error().Text());
    return true;
  }
  const std::string& name = snapshot->collectionname();
  uint64_t version = snapshot->version().version();
  std::vector<events::Event> evts;
  Processor::Recovery recovery;
  {
    // Replaces the collection's version and MAC rows: one writer at a time, like a fetch.
    std::lock_guard lock(appStateSyncLock);
    auto current = core_.device().AppState->GetAppStateVersion(ctx, name);
    if (!current) {
      log_->Errorf("Failed to get current app state {} version for {}: {}", name, request_id, current.error().Text());
      return true;
    }
    if (current->Version >= version) {
      log_->Infof(
          "Ignoring app state recovery response for {} as current version {} is newer than or equal to recovery "
          "version {}",
          request_id, current->Version, version);
      return true;
    }
    log_->Debugf("Handling app state recovery response for {}", request_id);
    auto prepared = appStateProc.PrepareRecovery(ctx, *snapshot);
    if (!prepared) {
      log_->Warnf("Failed to parse app state recovery blob for {}: {}", request_id, prepared.error().Text());
      return true;
    }
    recovery = std::move(*prepared);
    if (auto s = collectEventsToDispatch(ctx, name, recovery.mutations, true,
                                         options_.EmitAppStateEventsOnFullSync ? &evts : nullptr);
        !s) {
      // The contact store's write failed: nothing of the snapshot is stored yet, and a later try may store it.
      log_->Errorf("Failed to collect app state events for {}: {}", request_id, s.error().Text());
      return false;
    }
  }
  evts.push_back(events::Event::Make(events::AppStateSyncComplete{name, version, true}));
  for (const auto& e : evts) {
    // The version is not stored yet: the service delivers the snapshot again and it is handled again.
    if (core_.dispatchEvent(e)) return false;
  }
  {
    std::lock_guard lock(appStateSyncLock);
    // A fetch or another recovery may have moved the collection on while the events were handled.
    auto current = core_.device().AppState->GetAppStateVersion(ctx, name);
    base::Status stored = base::Ok();
    if (!current) {
      stored = base::Fail(current.error());
    } else if (current->Version < version) {
      stored = appStateProc.StoreRecovery(ctx, recovery);
    }
    if (!stored) {
      // A store that fails now may not later: withheld, the snapshot comes again.
      log_->Errorf("Failed to store app state recovery of {} for {}: {}", name, request_id, stored.error().Text());
      return false;
    }
  }
  log_->Debugf("Finished handling app state recovery response for {} ({} to v{})", request_id, name, version);
  return true;
}

void AppStateSync::handleAppStateSyncKeyShare(const base::Context& ctx,
                                              const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
  log_->Debugf("Got {} new app state keys", share.keys_size());
  bool only_if_not_synced = true;
  {
    std::shared_lock lock(appStateKeyRequestsLock);
    for (const auto& key : share.keys()) {
      Bytes id = ToBytes(key.keyid().keyid());
      auto fingerprint = proto::Encode(key.keydata().fingerprint());
      if (!fingerprint) {
        log_->Errorf("Failed to marshal fingerprint of app state sync key {}", UpperHex(id));
        continue;
      }
      if (appStateKeyRequests.contains(Hex(id))) only_if_not_synced = false;
      store::AppStateSyncKey stored{ToBytes(key.keydata().keydata()), ToBytes(*fingerprint), key.keydata().timestamp()};
      if (auto s = core_.device().AppStateKeys->PutAppStateSyncKey(ctx, id, stored); !s) {
        log_->Errorf("Failed to store app state sync key {}: {}", UpperHex(id), s.error().Text());
      } else {
        log_->Debugf("Received app state sync key {} (ts: {})", UpperHex(id), key.keydata().timestamp());
      }
    }
  }
  for (std::string_view name : AllPatchNames) {
    if (auto s = FetchAppState(ctx, name, false, only_if_not_synced); !s) {
      log_->Errorf("Failed to do initial fetch of app state {}: {}", name, s.error().Text());
    }
  }
}

}  // namespace pellix::appstate
