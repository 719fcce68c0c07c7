// The frames a frame socket received while no frame handler was set: what the connection handshake reads. A few are
// held; beyond that the socket stops reading until a reader takes one, so nothing is lost and nothing grows unbounded.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/util/bytes.h"

namespace pellix::socket {

class FrameQueue {
 public:
  static constexpr size_t kHeld = 64;

  // The next frame, in the order received; waits until one comes or the context ends.
  base::Result<std::optional<Bytes>> Recv(const base::Context& ctx) const {
    auto r = chan_.Recv(ctx);
    if (r && r->has_value()) {
      std::function<void()> wake;
      {
        std::lock_guard g(mu_);
        if (std::exchange(paused_, false)) wake = on_room_;
      }
      if (wake) wake();
    }
    return r;
  }

  // For the socket: hold one more frame; false when the queue is full.
  bool TryPush(Bytes frame) const { return chan_.TrySend(std::move(frame)); }
  std::optional<Bytes> TryPop() const { return chan_.TryRecv(); }
  // Marks the socket as waiting for room; the next Recv that takes a frame calls the callback once.
  void Pause() const {
    std::lock_guard g(mu_);
    paused_ = true;
  }
  // Takes back a pause no Recv has answered yet; false when a Recv already did (its callback is on its way).
  bool Unpause() const {
    std::lock_guard g(mu_);
    return std::exchange(paused_, false);
  }
  void OnRoom(std::function<void()> fn) const {
    std::lock_guard g(mu_);
    on_room_ = std::move(fn);
    paused_ = false;
  }

 private:
  base::Chan<Bytes> chan_{kHeld};
  mutable std::mutex mu_;  // guards paused_ and on_room_
  mutable bool paused_ = false;
  mutable std::function<void()> on_room_;
};

}  // namespace pellix::socket
