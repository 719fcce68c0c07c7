/*
 * Lets one handling at a time own a ciphertext hash: Take enters the hash in a shared set, and the
 * claim it returns removes it again and notifies the waiters. Claims hold the State itself, so one
 * may outlive the object.
 */
#include "pellix/receive/handlings_in_progress.h"

namespace pellix::receive {

HandlingsInProgress::HandlingsInProgress() : state_(std::make_shared<State>()) {}

base::Result<HandlingsInProgress::Claim> HandlingsInProgress::Take(const base::Context& ctx, const Bytes& hash,
                                                                   const std::function<void()>& before_wait) {
  auto state = state_;
  uint64_t interruptions = 0;
  {
    std::lock_guard g(state->mu);
    // Read under the lock of the first check, so an Interrupt that comes before the wait below
    // still ends it.
    interruptions = state->interruptions;
    if (!state->held.contains(hash)) {
      state->held.insert(hash);
      return release(hash);
    }
  }
  if (before_wait) before_wait();
  // The context's end wakes the wait; the registration is dropped only after the lock below was let go.
  auto woken = ctx.OnDone([state] {
    std::lock_guard g(state->mu);
    state->cv.notify_all();
  });
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] {
      return !state->held.contains(hash) || ctx.Done() || state->interruptions != interruptions;
    });
    if (state->held.contains(hash)) {
      return base::Fail(base::Error::WithCause("stopped waiting for the handling of the same message in progress",
                                               ctx.Err().value_or(base::kCanceled)));
    }
    state->held.insert(hash);
  }
  return release(hash);
}

HandlingsInProgress::Claim HandlingsInProgress::release(const Bytes& hash) const {
  // The pointer is null but the deleter still runs with the last copy; a claim therefore tests
  // false while it is held.
  return Claim(nullptr, [state = state_, hash](const void*) {
    {
      std::lock_guard g(state->mu);
      state->held.erase(hash);
    }
    state->cv.notify_all();
  });
}

void HandlingsInProgress::Interrupt() {
  {
    std::lock_guard g(state_->mu);
    ++state_->interruptions;
  }
  state_->cv.notify_all();
}

}  // namespace pellix::receive
