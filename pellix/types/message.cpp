/*
 * Sorts out received broadcast-list messages and words a message's source for logs.
 */
#include "pellix/types/message.h"

#include <fmt/format.h>

namespace pellix::types {

bool MessageSource::IsIncomingBroadcast() const {
  // Status broadcasts give false here, as IsBroadcastList() excludes them.
  return Chat.IsBroadcastList() && (!IsFromMe || !BroadcastListOwner.IsEmpty());
}

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return fmt::format("{} in {}", Sender.String(), Chat.String());
}

}  // namespace pellix::types
