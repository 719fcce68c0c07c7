// Receipts: incoming receipt stanzas become Receipt events (the grouped form one per member), and the read receipts
// the user sends for messages of one chat.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pellix/binary/node.h"
#include "pellix/core.h"
#include "pellix/delivery/answer.h"
#include "pellix/types/events/events.h"
#include "pellix/types/jid.h"
#include "pellix/types/presence.h"

namespace pellix::send {
class PrivacySettingsCache;
}

namespace pellix::delivery {

class RetryResend;

struct ParsedReceipt {
  events::Receipt receipt;
  // The "participants" children of a grouped receipt; empty for a single one.
  binary::NodeList participants;
};

class Receipts {
 public:
  Receipts(Core& core, send::PrivacySettingsCache& privacy, RetryResend& retries)
      : core_(core), privacy_(privacy), retries_(retries) {}

  // Node handler of "receipt": acked once its events are handled (a retry receipt once its resend is done too).
  Answer handleReceipt(const base::Context& ctx, const binary::Node& node);
  // Pure parsing; dispatches nothing.
  base::Result<ParsedReceipt> parseReceipt(const binary::Node& node);
  // One Receipt per member of one "participants" node; true when a handler failed.
  bool handleGroupedReceipt(const events::Receipt& partial, const binary::Node& participants);

  // At most one receipt type; none means "read".
  base::Status MarkRead(const base::Context& ctx, const std::vector<std::string>& ids, base::Time timestamp,
                        const types::JID& chat, const types::JID& sender,
                        const std::vector<types::ReceiptType>& receiptType);
  void SetForceActiveDeliveryReceipts(bool active);

 private:
  Core& core_;
  send::PrivacySettingsCache& privacy_;
  // Answers retry receipts, each on a task of its own that also sends the receipt's ack.
  RetryResend& retries_;
};

}  // namespace pellix::delivery
