// Sending a patch: encoded on top of the stored state, sent, and fetched back so that the change reaches the stores
// and the events like any other; a conflicting collection is caught up once and the patch sent again.
#include <fmt/format.h>

#include "pellix/appstate/app_state_sync.h"
#include "pellix/errors.h"
#include "pellix/types/events/events.h"

namespace pellix::appstate {

// Sends one patch and, if allow_retry is set, answers a 409 by applying the service's newer
// patches and calling itself once with allow_retry false. That bounds a call to two sends. An
// error can also come from the follow-up fetch, after the service has already accepted the patch.
base::Status AppStateSync::sendAppState(const base::Context& ctx, PatchInfo& patch, bool allow_retry) {
  store::Device& device = core_.device();
  auto stored = device.AppState->GetAppStateVersion(ctx, patch.Type);
  if (!stored) return base::Fail(stored.error());
  HashState state{.Version = stored->Version, .Hash = stored->Hash};
  auto key_id = device.AppStateKeys->GetLatestAppStateSyncKeyID(ctx);
  if (!key_id) return base::Fail(base::Error::Wrap("failed to get latest app state key ID", key_id.error()));
  if (key_id->empty()) {
    return base::Fail(base::Error::New("no app state keys found, creating app state keys is not yet supported"));
  }
  auto encoded = appStateProc.EncodePatch(ctx, *key_id, state, patch);
  if (!encoded) return base::Fail(encoded.error());

  binary::Node patch_node{"patch", {}, std::move(*encoded)};
  // The version tells the service which state the patch was built on; a client that has fallen
  // behind is refused with a conflict.
  binary::Node collection{"collection",
                          {{"name", patch.Type}, {"version", state.Version}, {"return_snapshot", false}},
                          binary::NodeList{std::move(patch_node)}};
  auto resp = core_.sendIQ(ctx, infoQuery{.Namespace = "w:sync:app:state",
                                          .Type = "set",
                                          .To = types::ServerJID,
                                          .Content = binary::NodeList{binary::Node{"sync", {}, binary::NodeList{std::move(collection)}}}});
  if (!resp) return base::Fail(resp.error());
  auto [resp_collection, found] = resp->GetOptionalChildByTag({"sync", "collection"});
  if (!found) return base::Fail(MakeElementMissingError("collection", "app state send response"));

  auto ag = resp_collection.AttrGetter();
  // OptionalString gives an empty string for a missing type, so a reply without one counts as
  // accepted.
  if (ag.OptionalString("type") != "error") {
    // The stored version has not moved yet, so this fetch starts from the old one and brings our
    // own patch back with the rest.
    auto evts = fetchAppState(ctx, patch.Type, false, false);
    if (!evts) return base::Fail(base::Error::Wrap("failed to fetch app state after sending update", evts.error()));
    deliverInBackground(std::move(*evts));
    return base::Ok();
  }

  auto [error_node, has_error] = resp_collection.GetOptionalChildByTag({"error"});
  // ErrAppStateUpdate is kept as the cause so that callers can test for it with Is, whatever the
  // text says.
  base::Error refusal = base::Error::WithCause(
      has_error ? fmt::format("{} ({}): {}", ErrAppStateUpdate.Text(), patch.Type, error_node.String())
                : fmt::format("{}: {}", ErrAppStateUpdate.Text(), resp_collection.String()),
      ErrAppStateUpdate);
  bool conflict = false;
  if (has_error) {
    auto eg = error_node.AttrGetter();
    // Read as optional: a refusal without a numeric code is no conflict and is returned as it is.
    auto [code, present] = eg.GetInt64("code", false);
    conflict = present && eg.OK() && code == 409;
  }
  if (!conflict || !allow_retry) return base::Fail(refusal);

  log_->Warnf("Failed to update app state, trying to apply conflicts and retry: {}", refusal.Text());
  // A conflict reply carries the patches the client lacks, in the same collection node, so no
  // separate fetch is needed.
  auto parsed = ParsePatchList(ctx, resp_collection, download_);
  if (parsed.err) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} (also, parsing patches in the response failed: {})", refusal.Text(), parsed.err->Text()),
        base::Error::Join({refusal, *parsed.err})));
  }
  // Declared outside the locked block so that the events are handed over, and the retry started,
  // after the lock is released.
  std::vector<events::Event> evts;
  {
    // Writes the collection's version and MAC rows: one writer at a time, like a fetch.
    std::lock_guard lock(appStateSyncLock);
    auto applied = applyAppStatePatches(ctx, patch.Type, state, *parsed.list, false, &evts);
    if (!applied) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{} (also, applying patches in the response failed: {})", refusal.Text(), applied.error().Text()),
          base::Error::Join({refusal, applied.error()})));
    }
  }
  log_->Debugf("Retrying app state send after applying conflicting patches");
  deliverInBackground(std::move(evts));
  // The second call reads the stored version again and encodes the patch anew. With version 1
  // stored and one patch caught up, the first send names version 1 and this one version 2.
  return sendAppState(ctx, patch, false);
}

}  // namespace pellix::appstate
