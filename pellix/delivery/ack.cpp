// Acks: every stanza the service pushes (a message, a receipt, a notification, a call) is answered with one, either
// at once on a task of its own or, with synchronous acks, once its handlers have run.
#include "pellix/client.h"

namespace pellix {

void Client::sendAck(const base::Context& ctx, const binary::Node& node, int code) {
  binary::AttrMap attrs{{"class", node.Tag}};
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) attrs["id"] = it->second;
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (auto it = node.Attrs.find("participant"); it != node.Attrs.end()) attrs["participant"] = it->second;
  if (auto it = node.Attrs.find("recipient"); it != node.Attrs.end()) {
    attrs["recipient"] = it->second;
    // A message to a bot is acknowledged to the address the bot table maps it to.
    if (node.Tag == "message") {
      if (const auto* bot = std::get_if<types::JID>(&it->second); bot && bot->Server == types::BotServer) {
        if (auto mapped = types::BotJIDMap().find(*bot); mapped != types::BotJIDMap().end()) {
          attrs["recipient"] = mapped->second;
        }
      }
    }
  }
  if (auto it = node.Attrs.find("type"); it != node.Attrs.end() && node.Tag != "message") attrs["type"] = it->second;
  if (code != 0) attrs["error"] = static_cast<int64_t>(code);
  auto sent = sendNode(ctx, binary::Node{"ack", std::move(attrs), {}});
  if (!sent) {
    Log->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag, node.AttrGetter().OptionalString("id"),
               sent.error().Text());
  }
}

Core::DeferredAck Client::maybeDeferredAck(const base::Context& ctx, const binary::Node& node) {
  if (!SynchronousAck) {
    runClientTask([ctx, node](Client& self) { self.sendAck(ctx, node, 0); });
    return [](bool) {};
  }
  return [this, ctx, node](bool cancelled) {
    if (cancelled || ctx.Done()) {
      Log->Debugf("Not sending ack for node (ctx_err={}, cancelled={}, node_tag={})",
                  ctx.Err() ? ctx.Err()->Text() : std::string("<nil>"), cancelled, node.Tag);
      return;
    }
    sendAck(ctx, node, 0);
  };
}

void Client::backgroundIfAsyncAck(std::function<void()> fn) {
  if (SynchronousAck) {
    fn();
    return;
  }
  runClientTask([fn = std::move(fn)](Client&) { fn(); });
}

void Client::sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
  binary::AttrMap attrs{{"id", info.ID}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (auto it = node.Attrs.find("recipient"); it != node.Attrs.end()) attrs["recipient"] = it->second;
  if (auto it = node.Attrs.find("participant"); it != node.Attrs.end()) attrs["participant"] = it->second;
  if (info.IsFromMe) {
    attrs["type"] = std::string(info.Type == "peer_msg" ? "peer_msg" : "sender");
  } else if (sendActiveReceipts_.load() == 0) {
    attrs["type"] = std::string("inactive");
  }
  auto sent = sendNode(ctx, binary::Node{"receipt", std::move(attrs), {}});
  if (!sent) Log->Warnf("Failed to send receipt for {}: {}", info.ID, sent.error().Text());
}

}  // namespace pellix
