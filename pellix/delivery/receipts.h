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
#include "pellix/types/events/events.h"
#include "pellix/types/jid.h"
#include "pellix/types/presence.h"

namespace pellix::send {
class PrivacySettingsCache;
}

namespace pellix::delivery {

struct ParsedReceipt {
  events::Receipt receipt;
  // The "participants" children of a grouped receipt; empty for a single one.
  binary::NodeList participants;
};

class Receipts {
 public:
  Receipts(Core& core, send::PrivacySettingsCache& privacy) : core_(core), privacy_(privacy) {}

  // Node handler of "receipt".
  void handleReceipt(const base::Context& ctx, const binary::Node& node);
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
  // Answering a retry receipt: the ack follows the usual rules once the handling ends.
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);

  Core& core_;
  send::PrivacySettingsCache& privacy_;
};

}  // namespace pellix::delivery
