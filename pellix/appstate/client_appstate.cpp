// The client's app-state operations, forwarded to its app-state feature.
#include "pellix/appstate/app_state_sync.h"
#include "pellix/client.h"

namespace pellix {

// Both flags pass through unchanged, and a failed sync comes back as the status.
base::Status Client::FetchAppState(const base::Context& ctx, std::string_view name, bool full_sync,
                                   bool only_if_not_synced) {
  return appState_->FetchAppState(ctx, name, full_sync, only_if_not_synced);
}

base::Status Client::SendAppState(const base::Context& ctx, appstate::PatchInfo patch) {
  // The patch is this call's own parameter, so it can be moved on; the feature then sends it with
  // retry allowed.
  return appState_->SendAppState(ctx, std::move(patch));
}

base::Status Client::MarkNotDirty(const base::Context& ctx, std::string_view clean_type, base::Time ts) {
  return appState_->MarkNotDirty(ctx, clean_type, ts);
}

}  // namespace pellix
