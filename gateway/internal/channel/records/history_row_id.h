// The internal id a history batch gives a message's row.
#pragma once

#include <string>
#include <string_view>

namespace tolm::gateway::channel::records {

// A name-based UUID (canonical text) of the message as the service keys it: channel, chat, sender and platform
// message id. The row then tells by itself that a history batch stored it, for that chat and sender: a live copy
// of the same message may take it over, while a row stored live, or history's row of another chat or sender that
// reuses the id, never matches.
std::string HistoryRowID(std::string_view channelID, std::string_view remoteID, std::string_view senderRemoteID,
                         std::string_view platformMessageID);

}  // namespace tolm::gateway::channel::records
