// The participant-list hash that the server compares with its own view of a message's recipient devices.
#pragma once

#include <string>
#include <vector>

#include "pellix/types/jid.h"

namespace pellix::send {

// "2:" and the unpadded base64 of the first 6 bytes of SHA-256 over the sorted, concatenated device texts.
std::string participantListHashV2(const std::vector<types::JID>& devices);

}  // namespace pellix::send
