// The buffered parts whose handling runs now, by ciphertext hash. A copy of a message that the service delivers
// again (after a cut connection, say) while the first copy's handler still runs would be handed the same buffered
// plaintext and handled a second time, at the same time; instead it waits here for the first handling to end and
// then reads the buffer again: a plaintext cleared by a handling that succeeded makes it a duplicate, one kept by a
// handling that failed is handled anew, after the first. A handling ends when its node's answer is settled, which
// for a message that carries a history chunk is once the chunk's handling has ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::receive {

class HandlingsInProgress {
 public:
  // Held while one handling owns its hash; letting go (of the last copy) wakes who waits for it.
  using Claim = std::shared_ptr<const void>;

  HandlingsInProgress();

  // Waits while another handling holds `hash`, then holds it. No lock is held during the wait. Fails with a
  // cancellation when `ctx` ends or Interrupt is called first: the node goes unanswered and comes again.
  // `before_wait` runs (without the lock) when the hash is held by another handling and the wait begins.
  base::Result<Claim> Take(const base::Context& ctx, const Bytes& hash, const std::function<void()>& before_wait = {});
  // Ends every wait now in progress (the client disconnects or stops); later ones wait as usual.
  void Interrupt();

 private:
  // The claim on a hash this handling was given: letting it go takes the hash out and wakes the waiters.
  Claim release(const Bytes& hash) const;

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::set<Bytes> held;         // guarded by mu
    uint64_t interruptions = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace pellix::receive
