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
  media_ = std::make_unique<media::Media>(static_cast<Core&>(*this), [this] { return mediaHostSettings(); });
  registerNotificationHandler("mediaretry", Core::Run::kInline, [this](const base::Context& ctx, const binary::Node& n) {
    return media_->handleMediaRetryNotification(ctx, n);
  });

  // Sending (send/).

  // Pairing (pair/).

  // App state (appstate/).

  // Receiving (receive/).
}

std::shared_ptr<http::Client> Client::mediaHTTPClient() const {
  std::lock_guard lock(httpClientsLock);
  return mediaHTTP;
}

}  // namespace pellix
