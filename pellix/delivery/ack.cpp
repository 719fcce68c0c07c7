// Answers to received nodes: the one place that sends acks, delivery receipts and retry receipts, each from the
// answer the node's handling decided (delivery/answer.h), after the handling and only when it succeeded.
#include "base/executor.h"
#include "pellix/client.h"
#include "pellix/delivery/retry_request.h"

namespace pellix {

// With a gate, this only registers a callback, which calls it a second time with the gate removed
// and the outcome worked in. Without one, the kind decides whether the answer is dropped or sent,
// here or on a client task.
void Client::answerNode(const base::Context& ctx, const binary::Node& node, delivery::Answer answer) {
  // Moving gate_ out leaves it null in the answer the callback keeps, so the second pass does not
  // wait again.
  if (auto gate = std::move(answer.gate_)) {
    // Held until the work after the handler settles; the client may be gone by then.
    gate->OnSettled([weak = weak_from_this(), ctx, node, answer = std::move(answer)](
                        bool ok, std::vector<std::function<void()>> after) mutable {
      auto self = weak.lock();
      if (!self) return;
      if (!ok) {
        // Withheld() starts a new answer with empty lists. The then_ steps are due whatever the
        // outcome, so they are carried across; the first_ and after_ steps and the protocol
        // receipts are dropped.
        auto then = std::move(answer.then_);
        answer = delivery::Answer::Withheld();
        answer.then_ = std::move(then);
      }
      // On a withheld answer these are added too but do not run, since the second pass returns
      // before sending.
      for (auto& step : after) answer = std::move(answer).AfterAnswered(std::move(step));
      self->answerNode(ctx, node, std::move(answer));
    });
    return;
  }
  // What follows the answer runs once it is on its way, on every road out of here.
  struct ThenSteps {
    std::vector<std::function<void()>> steps;
    // At the normal end this runs after send has finished or been handed to a task; in the second
    // case the answer may not have left yet. An exception leaving a destructor would end the
    // process, hence RunCatching.
    ~ThenSteps() {
      for (auto& step : steps) base::RunCatching(step);
    }
  } then{std::move(answer.then_)};
  using Kind = delivery::Answer::Kind;
  if (answer.kind_ == Kind::kNone) return;
  if (answer.kind_ == Kind::kWithheld) {
    Log->Debugf("Not sending ack for node (ctx_err={}, cancelled={}, node_tag={})",
                ctx.Err() ? ctx.Err()->Text() : std::string("<nil>"), true, node.Tag);
    return;
  }
  auto send = [ctx, node, answer = std::move(answer)](Client& self) {
    // The first step to return false ends everything: no answer, no protocol receipts, no after_
    // steps.
    for (const auto& step : answer.first_) {
      if (!step()) return;
    }
    if (ctx.Done()) {
      // The connection the node came on is gone: the service delivers it again on the next one.
      self.Log->Debugf("Not sending ack for node (ctx_err={}, cancelled={}, node_tag={})",
                       ctx.Err() ? ctx.Err()->Text() : std::string("<nil>"), false, node.Tag);
      return;
    }
    bool sent = false;
    switch (answer.kind_) {
      case Kind::kAck:
        sent = self.sendAck(ctx, node, answer.code_);
        break;
      case Kind::kReceipt:
        sent = self.sendMessageReceipt(ctx, *answer.info_, node);
        break;
      case Kind::kRetry:
        // The outcome of the retry receipt is not looked at here; the plain ack alone decides
        // sent.
        self.retryRequests_->sendRetryReceipt(ctx.WithoutCancel(), node, *answer.info_, answer.includeKeys_);
        sent = self.sendAck(ctx, node, 0);
        break;
      case Kind::kHandled:
        // Nothing goes out for the node, yet the protocol receipts and after_ steps below must
        // still run.
        sent = true;
        break;
      case Kind::kNone:
      case Kind::kWithheld:
        return;
    }
    if (!sent) return;
    for (const auto& type : answer.protocolReceipts_) {
      // A failed protocol receipt is only logged, so the remaining receipts and the after_ steps
      // go ahead.
      if (auto s = self.SendProtocolMessageReceipt(ctx, answer.info_ ? answer.info_->ID : std::string(), type); !s) {
        self.Log->Warnf("Failed to send acknowledgement for protocol message {}: {}",
                        answer.info_ ? answer.info_->ID : std::string(), s.error().Text());
      }
    }
    for (const auto& step : answer.after_) step();
  };
  // Reading when_ after answer was moved into send works because moving an enum member copies it.
  const bool in_place = answer.when_ == delivery::Answer::When::kInPlace ||
                        (answer.when_ == delivery::Answer::When::kBackgroundIfAsync && SynchronousAck);
  if (in_place) {
    send(*this);
  } else {
    runClientTask(std::move(send));
  }
}

// Turns the addressing round: the node's from becomes the ack's to, while id, participant and
// recipient are copied under their own names when present.
bool Client::sendAck(const base::Context& ctx, const binary::Node& node, int code) {
  binary::AttrMap attrs{{"class", node.Tag}};
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) attrs["id"] = it->second;
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (auto it = node.Attrs.find("participant"); it != node.Attrs.end()) attrs["participant"] = it->second;
  if (auto it = node.Attrs.find("recipient"); it != node.Attrs.end()) {
    attrs["recipient"] = it->second;
    // A message to a bot is acknowledged to the address the bot table maps it to.
    if (node.Tag == "message") {
      // A recipient that is not held as a JID, or that the table does not list, keeps the value
      // copied above.
      if (const auto* bot = std::get_if<types::JID>(&it->second); bot && bot->Server == types::BotServer) {
        if (auto mapped = types::BotJIDMap().find(*bot); mapped != types::BotJIDMap().end()) {
          attrs["recipient"] = mapped->second;
        }
      }
    }
  }
  if (auto it = node.Attrs.find("type"); it != node.Attrs.end() && node.Tag != "message") attrs["type"] = it->second;
  // Zero leaves the attribute out; NackParsingError, for example, goes out as error 487.
  if (code != 0) attrs["error"] = static_cast<int64_t>(code);
  auto sent = sendNode(ctx, binary::Node{"ack", std::move(attrs), {}});
  if (!sent) {
    Log->Warnf("Failed to send acknowledgement for {} {}: {}", node.Tag, node.AttrGetter().OptionalString("id"),
               sent.error().Text());
    return false;
  }
  return true;
}

// The returned function holds this, so the client must outlive it. Called with true it withholds
// the ack; with false it sends one under the default kBackgroundIfAsync rule.
std::function<void(bool cancelled)> Client::maybeDeferredAck(const base::Context& ctx, const binary::Node& node) {
  return [this, ctx, node](bool cancelled) { answerNode(ctx, node, delivery::Answer::Ack().Unless(cancelled)); };
}

void Client::backgroundIfAsyncAck(std::function<void()> fn) {
  if (SynchronousAck) {
    fn();
    return;
  }
  runClientTask([fn = std::move(fn)](Client&) { fn(); });
}

bool Client::sendMessageReceipt(const base::Context& ctx, const types::MessageInfo& info, const binary::Node& node) {
  binary::AttrMap attrs{{"id", info.ID}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) attrs["to"] = it->second;
  if (auto it = node.Attrs.find("recipient"); it != node.Attrs.end()) attrs["recipient"] = it->second;
  if (auto it = node.Attrs.find("participant"); it != node.Attrs.end()) attrs["participant"] = it->second;
  // Own messages are decided first: "peer_msg" keeps its type and any other becomes "sender". For
  // someone else's message a zero sendActiveReceipts_ gives "inactive"; otherwise the receipt
  // carries no type.
  if (info.IsFromMe) {
    attrs["type"] = std::string(info.Type == "peer_msg" ? "peer_msg" : "sender");
  } else if (sendActiveReceipts_.load() == 0) {
    attrs["type"] = std::string("inactive");
  }
  auto sent = sendNode(ctx, binary::Node{"receipt", std::move(attrs), {}});
  if (!sent) {
    Log->Warnf("Failed to send receipt for {}: {}", info.ID, sent.error().Text());
    return false;
  }
  return true;
}

}  // namespace pellix
