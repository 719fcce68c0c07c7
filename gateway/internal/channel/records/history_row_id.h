// The internal id a history batch gives a message's row.
#pragma once

#include <string>
#include <string_view>

namespace tolm::gateway::channel::records {

// A name-based UUID (canonical text) of the message as the batch names it: channel, chat, sender and platform
// message id, the addresses taken as given, before any translation through the LID map. A batch stored again names
// its rows alike. Whether a row came from history is stored beside it, not read from its id.
std::string HistoryRowID(std::string_view channelID, std::string_view remoteID, std::string_view senderRemoteID,
                         std::string_view platformMessageID);

}  // namespace tolm::gateway::channel::records
