// The protocol features, built once per client in the order of their dependencies. Each one registers its node and
// notification handlers from here, before the first connect freezes the tables.
#include "pellix/client.h"
#include "pellix/send/sender.h"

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

  // Newsletters and MEX queries (newsletter/).

  // Calls (call/).

  // Media (media/).

  // Sending (send/).
  sender_ = std::make_unique<send::Sender>(
      static_cast<Core&>(*this),
      [this] {
        return send::Sender::Settings{.AutoTrustIdentity = AutoTrustIdentity,
                                      .SendReportingTokens = SendReportingTokens,
                                      .Messenger = MessengerConfig.has_value()};
      },
      std::make_shared<send::NoNeighbours>());

  // Pairing (pair/).

  // App state (appstate/).

  // Receiving (receive/).
}

std::shared_ptr<http::Client> Client::mediaHTTPClient() const {
  std::lock_guard lock(httpClientsLock);
  return mediaHTTP;
}

}  // namespace pellix
