// Receipts in both directions.
#include "pellix/delivery/receipts.h"

#include <stdexcept>

#include "pellix/client.h"
#include "pellix/delivery/nack.h"
#include "pellix/delivery/retry_resend.h"
#include "pellix/errors.h"
#include "pellix/send/privacy_settings.h"

namespace pellix::delivery {

// A stanza that does not parse is answered with an error code and raises no event. A parsed one is
// dispatched first: dispatch returns true when a handler failed, and that result is what withholds
// the ack through Unless.
delivery::Answer Receipts::handleReceipt(const base::Context& ctx, const binary::Node& node) {
  auto parsed = parseReceipt(node);
  if (!parsed) {
    core_.logger()->Warnf("Failed to parse receipt: {}", parsed.error().Text());
    // The nack leaves on a task whatever the ack mode is: nothing was dispatched that could withhold it.
    return Answer::Ack(NackParsingError).SentFrom(Answer::When::kBackground);
  }
  if (!parsed->participants.empty()) {
    bool cancelled = false;
    for (const auto& participants : parsed->participants) {
      // The call stands left of the || so that it runs for each group. With the operands swapped,
      // a failure in the first group would leave the second undispatched.
      cancelled = handleGroupedReceipt(parsed->receipt, participants) || cancelled;
    }
    return Answer::Ack().Unless(cancelled);
  }
  if (parsed->receipt.Type == types::ReceiptTypeRetry) {
    // The resend runs on a task of its own, and the ack waits for it.
    auto gate = AnswerGate::Make();
    // The task works on its own copies, since this method can return before the task runs. The
    // receipt is copied while the lambda is built, so this statement must stay ahead of the
    // dispatch below, which moves the receipt away.
    core_.runTask([this, ctx, receipt = parsed->receipt, node, part = AnswerGate::Take(gate)](Core&) {
      retries_.tryHandleRetryReceipt(ctx, receipt, node, part);
    });
    const bool failed = core_.dispatchEvent(events::Event::Make(std::move(parsed->receipt)));
    return Answer::Ack().Unless(failed).Until(std::move(gate));
  }
  return Answer::Ack().Unless(core_.dispatchEvent(events::Event::Make(std::move(parsed->receipt))));
}

// Reads the fields both forms share, then splits. The grouped form returns before the attribute
// check because it needs no id of its own: its message ids come from the key of each participants
// child.
base::Result<ParsedReceipt> Receipts::parseReceipt(const binary::Node& node) {
  auto source = core_.parseMessageSource(node, false);
  if (!source) return base::Fail(source.error());
  ParsedReceipt out;
  auto& receipt = out.receipt;
  static_cast<types::MessageSource&>(receipt) = std::move(*source);
  auto ag = node.AttrGetter();
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = types::ReceiptType(ag.OptionalString("type"));
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  // A group receipt that names its participant already has a sender and takes the single path.
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    out.participants = node.GetChildrenByTag("participants");
    if (out.participants.empty()) return base::Fail(MakeElementMissingError("participants", "grouped receipt"));
    return out;
  }
  // Failed reads of t and id are kept in ag, so one check after the last of them covers both.
  auto main_id = ag.String("id");
  if (auto err = ag.Error()) {
    return base::Fail(base::Error::WithCause("failed to parse read receipt attrs: " + err->Text(), *err));
  }
  receipt.MessageIDs.push_back(main_id);
  const auto& children = node.GetChildren();
  // A list counts only when it is the sole child. Id a1 with items a2 and a3 gives a1, a2, a3;
  // with a second child beside the list, just a1.
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      auto it = item.Attrs.find("id");
      if (it == item.Attrs.end()) continue;
      if (const auto* id = std::get_if<std::string>(&it->second)) receipt.MessageIDs.push_back(*id);
    }
  }
  return out;
}

// Each event starts as a copy of the shared part, keeping its chat and type. The ids are replaced
// by the group's key, and sender and time by those of the user node.
bool Receipts::handleGroupedReceipt(const events::Receipt& partial, const binary::Node& participants) {
  events::Receipt base = partial;
  base.MessageIDs = {participants.AttrGetter().OptionalString("key")};
  bool failed = false;
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      core_.logger()->Warnf("Unexpected node in grouped receipt participants: {}", child.String());
      continue;
    }
    events::Receipt member = base;
    auto ag = child.AttrGetter();
    member.Timestamp = ag.UnixTime("t");
    member.Sender = ag.JID("jid");
    if (auto err = ag.Error()) {
      core_.logger()->Warnf("Failed to parse user node {} in grouped receipt: {}", child.String(), err->Text());
      // A user node that cannot be read is skipped without counting as a failure, so it does not
      // hold back the ack.
      continue;
    }
    failed = core_.dispatchEvent(events::Event::Make(std::move(member))) || failed;
  }
  return failed;
}

base::Status Receipts::MarkRead(const base::Context& ctx, const std::vector<std::string>& ids, base::Time timestamp,
                                const types::JID& chat, const types::JID& sender,
                                const std::vector<types::ReceiptType>& receiptType) {
  if (ids.empty()) return base::Fail(base::Error::New("no message IDs specified"));
  if (receiptType.size() > 1) throw std::logic_error("too many receipt types specified");
  types::ReceiptType type = receiptType.empty() ? types::ReceiptTypeRead : receiptType[0];
  if (type == types::ReceiptTypeRead) {
    // The newsletter test comes first, so such chats need no look at the privacy settings. Types
    // other than read, such as played, skip this block and go out as given.
    if (chat.Server == types::NewsletterServer ||
        privacy_.GetPrivacySettings(ctx).ReadReceipts == types::PrivacySetting("none")) {
      type = types::ReceiptTypeReadSelf;
    }
  }
  binary::AttrMap attrs{{"id", ids[0]}, {"type", type.str()}, {"to", chat}, {"t", timestamp.Unix()}};
  if (!sender.IsEmpty() && chat.Server != types::DefaultUserServer && chat.Server != types::HiddenUserServer &&
      chat.Server != types::MessengerServer) {
    attrs["participant"] = sender.ToNonAD();
  }
  binary::Value content;
  // The first id is already the stanza's own, so the list starts at the second. A single id leaves
  // the content unset instead of sending an empty list.
  if (ids.size() > 1) {
    binary::NodeList items;
    for (size_t i = 1; i < ids.size(); ++i) items.push_back(binary::Node{"item", {{"id", ids[i]}}, {}});
    content = binary::NodeList{binary::Node{"list", {}, std::move(items)}};
  }
  return core_.sendNode(ctx, binary::Node{"receipt", std::move(attrs), std::move(content)});
}

// The forced state is 2, not 1, so a compare-and-swap from 1 to 0 leaves it alone. Passing false
// stores 0 even if the state was 1.
void Receipts::SetForceActiveDeliveryReceipts(bool active) { core_.sendActiveReceipts().store(active ? 2 : 0); }

}  // namespace pellix::delivery

namespace pellix {

base::Status Client::MarkRead(const base::Context& ctx, const std::vector<std::string>& ids, base::Time timestamp,
                              const types::JID& chat, const types::JID& sender,
                              const std::vector<types::ReceiptType>& receiptType) {
  return receipts_->MarkRead(ctx, ids, timestamp, chat, sender, receiptType);
}

void Client::SetForceActiveDeliveryReceipts(bool active) { receipts_->SetForceActiveDeliveryReceipts(active); }

}  // namespace pellix
