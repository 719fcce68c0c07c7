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

  // App state (appstate/).

  // Receiving (receive/).
  {
    receive::Hooks hooks;
    hooks.settings = [this] {
      return receive::Settings{AutoTrustIdentity, EnableDecryptedEventBuffer, ManualHistorySyncDownload,
                               DisableManualHistorySyncReceipt, MessengerConfig.has_value()};
    };
    hooks.storeLIDPNMapping = [this](const base::Context& ctx, const types::JID& a, const types::JID& b) {
      StoreLIDPNMapping(ctx, a, b);
    };
    hooks.parseWebMessage = [this](const types::JID& chat, const WAWebProtobufsWeb::WebMessageInfo& msg) {
      return ParseWebMessage(chat, msg);
    };
    Core& core = *this;
    receiver_ = std::make_unique<receive::Receiver>(core, std::move(hooks), receive::HistoryHooks{});
    auto encrypted = [r = receiver_.get()](const base::Context& ctx, const binary::Node& n) {
      r->handleEncryptedMessage(ctx, n);
    };
    registerNodeHandler("message", encrypted);
    registerNodeHandler("appdata", encrypted);
    registerNodeHandler("status", [r = receiver_.get()](const base::Context& ctx, const binary::Node& n) {
      r->handleUnencryptedMessage(ctx, n);
    });

    notification::Hooks notification_hooks;
    notification_hooks.uploadPreKeys = [this](const base::Context& ctx) { uploadPreKeys(ctx, false); };
    notifications_ = std::make_unique<notification::Notifications>(core, std::move(notification_hooks));
    notifications_->Register();
  }
}

std::shared_ptr<http::Client> Client::mediaHTTPClient() const {
  std::lock_guard lock(httpClientsLock);
  return mediaHTTP;
}

}  // namespace pellix
