#include "gateway/internal/channel/records/history_row_id.h"

#include <cstdlib>

#include "base/uuid.h"

namespace tolm::gateway::channel::records {

namespace {

// cdb34c90-950b-413c-967f-9c5e40ed5101; every history row's id depends on it.
const base::Uuid& historyRowNamespace() {
  static const base::Uuid ns = [] {
    auto parsed = base::Uuid::Parse("cdb34c90-950b-413c-967f-9c5e40ed5101");
    if (!parsed) std::abort();  // a constant: cannot happen
    return *parsed;
  }();
  return ns;
}

}  // namespace

std::string HistoryRowID(std::string_view channelID, std::string_view remoteID, std::string_view senderRemoteID,
                         std::string_view platformMessageID) {
  // Joined by U+2192: addresses hold no arrow, so the message id, the one part a peer chooses, comes last and the
  // split stays unambiguous.
  std::string name(channelID);
  for (std::string_view part : {remoteID, senderRemoteID, platformMessageID}) name.append("\xE2\x86\x92").append(part);
  return base::Uuid::NewV5(historyRowNamespace(), name).String();
}

}  // namespace tolm::gateway::channel::records
