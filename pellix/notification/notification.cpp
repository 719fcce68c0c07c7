// Notifications: each is handed to the handler registered for its "type", and acknowledged once that handler is
// done, unless it failed.
#include "pellix/client.h"

namespace pellix {

bool Client::registerNotificationHandler(std::string type, Run run, NotificationHandler handler) {
  if (nodeHandlersFrozen.load()) {
    Log->Errorf("Notification handler for {} registered after connecting, ignoring it", type);
    return false;
  }
  return notificationHandlers.emplace(std::move(type), NotificationRoute{run, std::move(handler)}).second;
}

delivery::Answer Client::handleNotification(const base::Context& ctx, const binary::Node& node) {
  auto type = node.AttrGetter().GetString("type", true);
  if (!type.second) return delivery::Answer::Ack();
  auto route = notificationHandlers.find(type.first);
  if (route == notificationHandlers.end()) {
    Log->Debugf("Unhandled notification with type {}", type.first);
    return delivery::Answer::Ack();
  }
  if (route->second.run == Run::kInline) return delivery::Answer::Ack().Unless(route->second.handler(ctx, node));
  // The ack waits for the handler's task; a task that never runs (the client shutting down) withholds it.
  auto gate = delivery::AnswerGate::Make();
  runClientTask([ctx, node, &handler = route->second.handler, part = delivery::AnswerGate::Take(gate)](
                    Client&) { part.Settle(!handler(ctx, node)); });
  return delivery::Answer::Ack().Until(std::move(gate));
}

}  // namespace pellix
