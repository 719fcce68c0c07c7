/*
 * Renders a receipt type as text by trying four named constants in turn; other values, even ones
 * with a constant such as "sender", fall through to the quoted form.
 */
#include "pellix/types/presence.h"

#include "base/error.h"

namespace pellix::types {

std::string DebugString(const ReceiptType& type) {
  if (type == ReceiptTypeDelivered) return "types.ReceiptTypeDelivered";
  if (type == ReceiptTypeRead) return "types.ReceiptTypeRead";
  if (type == ReceiptTypePlayed) return "types.ReceiptTypePlayed";
  if (type == ReceiptTypeReadSelf) return "types.ReceiptTypeReadSelf";
  return "types.ReceiptType(" + base::Quote(type) + ")";
}

}  // namespace pellix::types
