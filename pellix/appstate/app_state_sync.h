// The client side of app-state sync: fetching collections page by page, applying their mutations to the stores and
// turning them into events, asking the phone for missing keys, sending patches, and the phone's key shares and
// recovery snapshots.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pellix/appstate/processor.h"
#include "pellix/core.h"
#include "pellix/types/events/event.h"
#include "pellix/util/required.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace pellix::appstate {

// A logger carried by a context receives the mutation trace lines (with the action, secrets left out).
inline const base::ContextKey<log::LoggerPtr> TraceLoggerKey;

// Fetches and decrypts an external blob; sends a message to the own account's other devices.
using ExternalBlobDownloader =
    Required<base::Result<Bytes>(const base::Context&, const WAWebProtobufsServerSync::ExternalBlobReference&)>;
using PeerMessageSender = Required<base::Status(const base::Context&, const WAWebProtobufsE2E::Message&)>;

// The options of the client that change how mutations become events and log lines.
struct SyncOptions {
  const bool& EmitAppStateEventsOnFullSync;
  const bool& AppStateDebugLogs;
};

class AppStateSync {
 public:
  AppStateSync(Core& core, SyncOptions options, ExternalBlobDownloader download, PeerMessageSender send_peer);

  // For tests, before the client connects: another source of blobs, another way to the phone.
  void SetDownloader(ExternalBlobDownloader download) { download_ = std::move(download); }
  void SetPeerMessageSender(PeerMessageSender send) { sendPeer_ = std::move(send); }

  // Syncs one collection and delivers its events after the sync lock is released.
  base::Status FetchAppState(const base::Context& ctx, std::string_view name, bool full_sync, bool only_if_not_synced);
  base::Result<std::vector<events::Event>> fetchAppState(const base::Context& ctx, std::string_view name,
                                                         bool full_sync, bool only_if_not_synced);
  base::Result<PatchList> fetchAppStatePatches(const base::Context& ctx, std::string_view name, uint64_t from_version,
                                               bool snapshot);
  // Call with the sync lock held.
  base::Result<HashState> applyAppStatePatches(const base::Context& ctx, std::string_view name, const HashState& state,
                                               const PatchList& patches, bool full_sync,
                                               std::vector<events::Event>* events);
  void requestMissingAppStateKeys(const base::Context& ctx, const PatchList& patches);
  void requestAppStateKeys(const base::Context& ctx, const std::vector<Bytes>& ids);
  base::Status MarkNotDirty(const base::Context& ctx, std::string_view clean_type, base::Time ts);

  base::Status collectEventsToDispatch(const base::Context& ctx, std::string_view name,
                                       const std::vector<Mutation>& mutations, bool full_sync,
                                       std::vector<events::Event>* events);
  std::pair<std::vector<const Mutation*>, std::vector<store::ContactEntry>> filterContacts(
      const std::vector<Mutation>& mutations);
  std::optional<events::Event> dispatchAppState(const base::Context& ctx, std::string_view name, bool full_sync,
                                                const Mutation& mutation);

  base::Status SendAppState(const base::Context& ctx, PatchInfo patch) { return sendAppState(ctx, patch, true); }
  base::Status sendAppState(const base::Context& ctx, PatchInfo& patch, bool allow_retry);

  // Entry points of the protocol-message handler for messages from the own primary phone. The recovery returns false
  // only when an event handler failed.
  bool handleAppStateRecovery(const base::Context& ctx, const std::string& request_id,
                              const google::protobuf::RepeatedPtrField<
                                  WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult>&
                                  results);
  void handleAppStateSyncKeyShare(const base::Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share);

  Processor& processor() { return appStateProc; }

 private:
  void deliverInBackground(std::vector<events::Event> evts);
  void logMutation(const base::Context& ctx, std::string_view name, const Mutation& m) const;

  Core& core_;
  SyncOptions options_;
  log::LoggerPtr log_;
  Processor appStateProc;
  ExternalBlobDownloader download_;  // set while the client is built (or by a test before it connects)
  PeerMessageSender sendPeer_;       // likewise

  std::mutex appStateSyncLock;  // held for the whole of one collection's sync, and by the other writers of its rows
  std::shared_mutex appStateKeyRequestsLock;
  std::map<std::string, base::Time> appStateKeyRequests;  // guarded by appStateKeyRequestsLock; lower-case hex ids
};

// The action value as trace lines show it: root secrets, the NCT salt and chat-lock secret codes left out.
std::string ActionForLog(const WAWebProtobufSyncAction::SyncActionValue& action);

}  // namespace pellix::appstate
