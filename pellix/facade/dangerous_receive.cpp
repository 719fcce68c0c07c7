// The facade over receiving: message intake and decryption, notifications, history sync and app-state sync.
#include "pellix/facade/dangerous_internal_client.h"

namespace pellix::facade {

base::Result<appstate::PatchList> DangerousInternalClient::FetchAppStatePatches(const base::Context& ctx,
                                                                               std::string_view name,
                                                                               uint64_t fromVersion, bool snapshot) {
  return c->appState_->fetchAppStatePatches(ctx, name, fromVersion, snapshot);
}

}  // namespace pellix::facade
