// One batch of a fan-out's encryptions under the Signal lock, with the fan-out's own texts for the batch's two store
// steps: the session prefetch before the encryptions and the single write-back after them.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pellix/signal_state.h"

namespace pellix::send {

// "failed to prefetch sessions: %w" when the sessions could not be loaded, "failed to save cached sessions: %w"
// when the changed ones could not be written back; an error of fn comes back as it is (nothing is written then).
base::Status encryptFanOutBatch(SignalState& signal, const base::Context& ctx,
                                const std::vector<signal::Address>& addresses,
                                const std::function<base::Status(SignalState::EncryptionBatch&)>& fn);

}  // namespace pellix::send
