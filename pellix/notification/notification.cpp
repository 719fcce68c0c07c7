// Notifications: each is acknowledged, then handed to the handler registered for its "type".
#include "pellix/client.h"

namespace pellix {

bool Client::registerNotificationHandler(std::string type, Run run, NotificationHandler handler) {
  if (nodeHandlersFrozen.load()) {
    Log->Errorf("Notification handler for {} registered after connecting, ignoring it", type);
    return false;
  }
  return notificationHandlers.emplace(std::move(type), NotificationRoute{run, std::move(handler)}).second;
}

void Client::handleNotification(const base::Context& ctx, const binary::Node& node) {
  auto ack = maybeDeferredAck(ctx, node);
  bool cancelled = false;
  auto type = node.AttrGetter().GetString("type", true);
  if (type.second) {
    auto route = notificationHandlers.find(type.first);
    if (route == notificationHandlers.end()) {
      Log->Debugf("Unhandled notification with type {}", type.first);
    } else if (route->second.run == Run::kInline) {
      cancelled = route->second.handler(ctx, node);
    } else {
      runClientTask([ctx, node, &handler = route->second.handler](Client&) { handler(ctx, node); });
    }
  }
  ack(cancelled);
}

}  // namespace pellix
