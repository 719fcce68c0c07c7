// The protocol features, built once per client in the order of their dependencies. Each one registers its node and
// notification handlers from here, before the first connect freezes the tables.
#include "pellix/client.h"

namespace pellix {

void Client::buildFeatures() {
  registerNodeHandler("notification",
                      [this](const base::Context& ctx, const binary::Node& n) { handleNotification(ctx, n); });

  // Acks, receipts and retries (delivery/).
  privacySettings_ = std::make_unique<send::PrivacySettingsCache>(static_cast<Core&>(*this), [this] { return MessengerConfig.has_value(); });
  recentMessages_ = std::make_unique<delivery::RecentMessages>(static_cast<Core&>(*this), UseRetryMessageStore,
                                                               GetMessageForRetry, base::Clock::Real());
  incomingRetries_ = std::make_unique<delivery::IncomingRetryCounter>(base::Clock::Real());
  sessionRecreates_ = std::make_unique<delivery::SessionRecreateHistory>(static_cast<Core&>(*this),
                                                                         base::Clock::Real());
  receipts_ = std::make_unique<delivery::Receipts>(static_cast<Core&>(*this), *privacySettings_, *recentMessages_,
                                                   *incomingRetries_);
  registerNodeHandler("receipt", [this](const base::Context& ctx, const binary::Node& n) {
    receipts_->handleReceipt(ctx, n);
  });

  // Message secrets (msgsecret/).
  messageSecrets_ = std::make_unique<msgsecret::MessageSecrets>(static_cast<Core&>(*this));

  // Privacy tokens (tctoken/).
  privacyTokens_ = std::make_unique<tctoken::PrivacyTokens>(static_cast<Core&>(*this), BackgroundEventCtx,
                                                            base::Clock::Real());
  csTokens_ = std::make_unique<tctoken::CSTokens>(static_cast<Core&>(*this));

  // Users, devices, profiles and presence (usync/).

  // Groups (groups/).

  // Newsletters and MEX queries (newsletter/).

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
