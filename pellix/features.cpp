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

  // Users, devices, profiles and presence (usync/). Privacy tokens join once their feature is built.
  users_ = std::make_unique<usync::Users>(static_cast<Core&>(*this), nullptr);
  registerNodeHandler("presence",
                      [this](const base::Context& ctx, const binary::Node& n) { users_->handlePresence(ctx, n); });
  registerNodeHandler("chatstate",
                      [this](const base::Context& ctx, const binary::Node& n) { users_->handleChatState(ctx, n); });

  // Groups (groups/).

  // Newsletters and MEX queries (newsletter/). Reactions without an id take one from the sending feature once built.
  newsletters_ = std::make_unique<newsletter::Newsletters>(static_cast<Core&>(*this), nullptr);

  // Calls (call/).

  // Media (media/).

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
