// The embedding program's veto on a pairing, asked before the new device is stored.
#pragma once

#include <functional>
#include <string>

#include "pellix/types/jid.h"

namespace pellix::pair {

// The optional veto of the embedding program: device address, platform, business name; false refuses the pairing.
using PrePairCallbackFunc = std::function<bool(const types::JID&, const std::string&, const std::string&)>;

}  // namespace pellix::pair
