// Bringing a collection up to date with the service, page by page, and asking the phone for keys it lacks.
#include <fmt/format.h>

#include "pellix/appstate/app_state_sync.h"
#include "pellix/appstate/errors.h"
#include "pellix/errors.h"
#include "pellix/types/events/events.h"

namespace pellix::appstate {

// Brings a named collection up to the service's version, page by page, and turns each page's
// mutations into store changes and events. FetchAppState dispatches what fetchAppState returns,
// after appStateSyncLock is released. When a page needs a key that is absent, the sync fails and a
// background task asks the phone for it. The processor is built from log_, so log_ has to be
// declared before it in the class.
AppStateSync::AppStateSync(Core& core, SyncOptions options, ExternalBlobDownloader download,
                           PeerMessageSender send_peer)
    : core_(core),
      options_(options),
      log_(core.logger() ? core.logger()->Sub("AppState") : log::Noop()),
      appStateProc(core.device(), log_),
      download_(std::move(download)),
      sendPeer_(std::move(send_peer)) {}

// Collected events go out only if every page succeeded; an error on a later page drops those
// gathered from earlier ones.
base::Status AppStateSync::FetchAppState(const base::Context& ctx, std::string_view name, bool full_sync,
                                         bool only_if_not_synced) {
  auto evts = fetchAppState(ctx, name, full_sync, only_if_not_synced);
  if (!evts) return base::Fail(evts.error());
  for (const auto& e : *evts) core_.dispatchEvent(e);
  return base::Ok();
}

base::Result<std::vector<events::Event>> AppStateSync::fetchAppState(const base::Context& ctx, std::string_view name,
                                                                     bool full_sync, bool only_if_not_synced) {
  std::lock_guard lock(appStateSyncLock);
  auto& store = *core_.device().AppState;
  // Dropping the stored version first makes the read below start from an empty state, which a
  // snapshot requires.
  if (full_sync) {
    if (auto s = store.DeleteAppStateVersion(ctx, name); !s) {
      return base::Fail(base::Error::Wrap(fmt::format("failed to reset app state {} version", name), s.error()));
    }
  }
  auto stored = store.GetAppStateVersion(ctx, name);
  if (!stored) return base::Fail(base::Error::Wrap(fmt::format("failed to get app state {} version", name), stored.error()));
  HashState state{.Version = stored->Version, .Hash = stored->Hash};
  // Version 0 means never synced, so a full sync is done even when the caller did not ask for one.
  // Any other version ends the call here if only_if_not_synced is set.
  if (state.Version == 0) {
    full_sync = true;
  } else if (only_if_not_synced) {
    return std::vector<events::Event>{};
  }
  std::vector<events::Event> evts;
  // A null collector still lets the mutations be handled, just without gathering their events.
  std::vector<events::Event>* collect = (!full_sync || options_.EmitAppStateEventsOnFullSync) ? &evts : nullptr;
  uint64_t start = state.Version;
  // Only the first request asks for a snapshot; later pages hold the patches that follow it.
  bool want_snapshot = full_sync;
  bool has_more = true;
  while (has_more) {
    auto page = fetchAppStatePatches(ctx, name, state.Version, want_snapshot);
    if (!page) return base::Fail(base::Error::Wrap(fmt::format("failed to fetch app state {} patches", name), page.error()));
    has_more = page->HasMorePatches;
    if (page->Snapshot && !want_snapshot) {
      return base::Fail(base::Error::New(fmt::format("server unexpectedly returned snapshot for {} without asking", name)));
    }
    // A snapshot replaces the whole state, so it is accepted only on top of an empty one.
    if (page->Snapshot && state != HashState{}) {
      return base::Fail(base::Error::New(
          fmt::format("unexpected non-empty input state (v{}) for {} when applying snapshot", state.Version, name)));
    }
    auto next = applyAppStatePatches(ctx, name, state, *page, full_sync, collect);
    if (!next) return base::Fail(next.error());
    // The next request asks from this version, and the next page is decoded against this hash.
    state = *next;
    want_snapshot = false;
  }
  if (full_sync) {
    log_->Debugf("Full sync of app state {} completed. Current version: {}", name, state.Version);
    // Added to evts directly, so a full sync reports completion even when the collector is null.
    evts.push_back(events::Event::Make(events::AppStateSyncComplete{std::string(name), state.Version, false}));
  } else {
    log_->Debugf("Synced app state {} from version {} to {}", name, start, state.Version);
  }
  return evts;
}

base::Result<PatchList> AppStateSync::fetchAppStatePatches(const base::Context& ctx, std::string_view name,
                                                           uint64_t from_version, bool snapshot) {
  binary::AttrMap attrs{{"name", std::string(name)}, {"return_snapshot", snapshot}};
  // The starting version is sent only when asking for patches; a snapshot request goes without it.
  if (!snapshot) attrs.emplace("version", from_version);
  binary::Node collection{"collection", std::move(attrs), {}};
  binary::Node sync{"sync", {}, binary::NodeList{std::move(collection)}};
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "w:sync:app:state",
                                          .Type = "set",
                                          .To = types::ServerJID,
                                          .Content = binary::NodeList{std::move(sync)}});
  if (!resp) return base::Fail(resp.error());
  auto [node, found] = resp->GetOptionalChildByTag({"sync", "collection"});
  if (!found) return base::Fail(MakeElementMissingError("collection", "app state patch response"));
  auto parsed = ParsePatchList(ctx, node, download_);
  if (parsed.err) return base::Fail(*parsed.err);
  return std::move(*parsed.list);
}

base::Result<HashState> AppStateSync::applyAppStatePatches(const base::Context& ctx, std::string_view name,
                                                           const HashState& state, const PatchList& patches,
                                                           bool full_sync, std::vector<events::Event>* evts) {
  auto decoded = appStateProc.DecodePatches(ctx, patches, state, true);
  if (decoded.Err) {
    if (decoded.Err->Is(ErrKeyNotFound)) {
      // The task may outlive this call, so it holds its own copy of the patches and uses a
      // background context instead of ctx.
      core_.runTask([this, patches](Core&) { requestMissingAppStateKeys(base::Context::Background(), patches); });
    } else {
      // Dispatched at once, because the failure returned below discards the collected events. A
      // missing key gives no such event.
      core_.dispatchEvent(events::Event::Make(events::AppStateSyncError{std::string(name), *decoded.Err, full_sync}));
    }
    return base::Fail(base::Error::Wrap(fmt::format("failed to decode app state {} patches", name), *decoded.Err));
  }
  if (auto s = collectEventsToDispatch(ctx, name, decoded.Mutations, full_sync, evts); !s) return base::Fail(s.error());
  return decoded.State;
}

// Limits how often each key is asked for. The lock covers only the choice of IDs; the message is
// sent after it is released.
void AppStateSync::requestMissingAppStateKeys(const base::Context& ctx, const PatchList& patches) {
  std::vector<Bytes> wanted;
  {
    std::unique_lock lock(appStateKeyRequestsLock);
    base::Time now = base::Time::Now();
    for (auto& id : appStateProc.GetMissingKeyIDs(ctx, patches)) {
      std::string hex = Hex(id);
      auto it = appStateKeyRequests.find(hex);
      // With an interval of 10 s, a key requested at second 0 is still skipped at second 10 and
      // asked for again just after it.
      if (it == appStateKeyRequests.end() ||
          it->second.Add(core_.timings().AppStateKeyRequestInterval).Before(now)) {
        // Recorded before sending, so a call running at the same time leaves this key out; a
        // failed send waits out the interval too.
        appStateKeyRequests[hex] = now;
        wanted.push_back(std::move(id));
      }
    }
  }
  requestAppStateKeys(ctx, wanted);
}

void AppStateSync::requestAppStateKeys(const base::Context& ctx, const std::vector<Bytes>& ids) {
  if (ids.empty()) return;
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  std::string listed = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(ToString(ids[i]));
    listed += (i > 0 ? " " : "") + Hex(ids[i]);
  }
  // The format string supplies the closing bracket: IDs "a" and "b" are logged as [61 62].
  log_->Infof("Sending key request for app state keys {}]", listed);
  base::Status sent = sendPeer_(ctx, msg);
  if (!sent) log_->Warnf("Failed to send app state key request: {}", sent.error().Text());
}

// The timestamp is sent in seconds, and the content of a successful answer is ignored.
base::Status AppStateSync::MarkNotDirty(const base::Context& ctx, std::string_view clean_type, base::Time ts) {
  binary::Node clean{"clean", {{"type", std::string(clean_type)}, {"timestamp", ts.Unix()}}, {}};
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "urn:xmpp:whatsapp:dirty",
                                          .Type = "set",
                                          .To = types::ServerJID,
                                          .Content = binary::NodeList{std::move(clean)}});
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

// The events move into one task, which dispatches them in their order; an empty list starts no
// task.
void AppStateSync::deliverInBackground(std::vector<events::Event> evts) {
  if (evts.empty()) return;
  core_.runTask([evts = std::move(evts)](Core& core) {
    for (const auto& e : evts) core.dispatchEvent(e);
  });
}

}  // namespace pellix::appstate
