// The protocol features, built once per client in the order of their dependencies. Each one registers its node and
// notification handlers from here, before the first connect freezes the tables.
#include "pellix/client.h"

namespace pellix {

void Client::buildFeatures() {
  registerNodeHandler("notification",
                      [this](const base::Context& ctx, const binary::Node& n) { handleNotification(ctx, n); });

  // Acks, receipts and retries (delivery/).

  // Message secrets (msgsecret/).

  // Privacy tokens (tctoken/).

  // Users, devices, profiles and presence (usync/).

  // Groups (groups/).

  // Newsletters and MEX queries (newsletter/).

  // Calls (call/).

  // Media (media/).

  // Sending (send/).

  // Pairing (pair/).
  pair_ = std::make_unique<pair::Pairing>(static_cast<Core&>(*this), QRClientType, PrePairCallback);
  registerNodeHandler("iq", [p = pair_.get()](const base::Context& ctx, const binary::Node& n) { p->handleIQ(ctx, n); });
  registerNotificationHandler("link_code_companion_reg", Run::kOwnTask,
                              [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
                                p->tryHandleCodePairNotification(ctx, n);
                                return false;
                              });
  registerNotificationHandler("passkey_prologue_request", Run::kInline,
                              [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
                                return p->handlePasskeyNotification(ctx, n);
                              });
  registerNotificationHandler("crsc_continuation", Run::kOwnTask,
                              [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
                                p->tryHandlePasskeyContinuationNotification(ctx, n);
                                return false;
                              });
  registerNotificationHandler("companion_reg_refresh", Run::kInline,
                              [p = pair_.get()](const base::Context& ctx, const binary::Node& n) {
                                return p->handleCompanionRegRefresh(ctx, n);
                              });

  // App state (appstate/).

  // Receiving (receive/).
}

std::shared_ptr<http::Client> Client::mediaHTTPClient() const {
  std::lock_guard lock(httpClientsLock);
  return mediaHTTP;
}

}  // namespace pellix
