// The protocol features, built once per client in the order of their dependencies. Each one registers its node and
// notification handlers from here, before the first connect freezes the tables.
#include "pellix/client.h"
#include "pellix/send/sender.h"

#include <cctype>

namespace pellix {

namespace {

// A message id of the service's form ("3EB0" and 18 upper-case hex digits), until the sending feature's generator
// is wired in its place.
std::string interimMessageID() {
  std::string hex = Hex(RandomBytes(9));
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return "3EB0" + hex;
}

}  // namespace

void Client::buildFeatures() {
  registerNodeHandler("notification",
                      [this](const base::Context& ctx, const binary::Node& n) { handleNotification(ctx, n); });

  // Acks, receipts and retries (delivery/).
  privacySettings_ = std::make_unique<send::PrivacySettingsCache>(static_cast<Core&>(*this), [this] { return MessengerConfig.has_value(); });
  receipts_ = std::make_unique<delivery::Receipts>(static_cast<Core&>(*this), *privacySettings_);
  registerNodeHandler("receipt", [this](const base::Context& ctx, const binary::Node& n) {
    receipts_->handleReceipt(ctx, n);
  });

  // Message secrets (msgsecret/).
  messageSecrets_ = std::make_unique<msgsecret::MessageSecrets>(static_cast<Core&>(*this));

  // Privacy tokens (tctoken/).
  privacyTokens_ = std::make_unique<tctoken::PrivacyTokens>(static_cast<Core&>(*this), BackgroundEventCtx,
                                                            base::Clock::Real());
  csTokens_ = std::make_unique<tctoken::CSTokens>(static_cast<Core&>(*this));

  // Users, devices, profiles and presence (usync/). Privacy tokens join once their feature is built.
  users_ = std::make_unique<usync::Users>(static_cast<Core&>(*this), nullptr);
  registerNodeHandler("presence",
                      [this](const base::Context& ctx, const binary::Node& n) { users_->handlePresence(ctx, n); });
  registerNodeHandler("chatstate",
                      [this](const base::Context& ctx, const binary::Node& n) { users_->handleChatState(ctx, n); });

  // Groups (groups/). Until the privacy-token and sending features are built here, participants go without a
  // token and new ids come from interimMessageID.
  groups_ = std::make_unique<groups::Groups>(
      static_cast<Core&>(*this), groups::Groups::Deps{.ensureTCToken = nullptr, .generateMessageID = interimMessageID});
  registerNotificationHandler("w:gp2", Core::Run::kInline, [g = groups_.get()](const base::Context& ctx,
                                                                              const binary::Node& n) {
    return g->handleGroupNotification(ctx, n);
  });

  // Newsletters and MEX queries (newsletter/).

  // Calls (call/).
  calls_ = std::make_unique<call::Calls>(static_cast<Core&>(*this), interimMessageID);
  registerNodeHandler("call", [c = calls_.get()](const base::Context& ctx, const binary::Node& n) {
    c->handleCallEvent(ctx, n);
  });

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
