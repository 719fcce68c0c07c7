/*
 * Runs one encryption batch and uses two flags to tell where it failed: a callback never entered
 * points to the prefetch, one that succeeded points to the write-back, and otherwise the
 * callback's own error is returned unchanged.
 */
#include "pellix/send/fanout_batch.h"

namespace pellix::send {

base::Status encryptFanOutBatch(SignalState& signal, const base::Context& ctx,
                                const std::vector<signal::Address>& addresses,
                                const std::function<base::Status(SignalState::EncryptionBatch&)>& fn) {
  bool began = false;
  bool finished = false;
  auto s = signal.EncryptBatch(ctx, addresses, [&](SignalState::EncryptionBatch& batch) {
    began = true;
    auto r = fn(batch);
    finished = r.has_value();
    return r;
  });
  if (s) return s;
  if (!began) return base::Fail(base::Error::Wrap("failed to prefetch sessions", s.error()));
  if (finished) return base::Fail(base::Error::Wrap("failed to save cached sessions", s.error()));
  return s;
}

}  // namespace pellix::send
