// Pings at random pauses while connected; tells the user when they go unanswered and when they are answered again,
// and forces a reconnect when they have failed for too long.
#include <random>

#include "base/select.h"
#include "pellix/client.h"

namespace pellix {

void Client::keepAliveLoop(const base::Context& evt_ctx, const base::Context& conn_ctx) {
  int64_t error_count = 0;
  base::Time last_success = base::Time::Now();
  auto last_success_steady = std::chrono::steady_clock::now();
  std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    auto lo = Timing.KeepAliveIntervalMin.count();
    auto hi = Timing.KeepAliveIntervalMax.count();
    // A range that is empty gives a fixed pause of the minimum.
    int64_t pause = hi > lo ? std::uniform_int_distribution<int64_t>(lo, hi - 1)(rng) : lo;
    if (conn_ctx.WaitFor(std::chrono::milliseconds(pause))) return;
    auto [answered, keep_going] = sendKeepAlive(conn_ctx);
    if (!keep_going) return;
    if (answered) {
      if (error_count > 0) {
        dispatchLifecycleEvent(events::Event::Make(events::KeepAliveRestored{}));
        error_count = 0;
      }
      last_success = base::Time::Now();
      last_success_steady = std::chrono::steady_clock::now();
      continue;
    }
    ++error_count;
    dispatchLifecycleEvent(events::Event::Make(events::KeepAliveTimeout{error_count, last_success}));
    if (EnableAutoReconnect &&
        std::chrono::steady_clock::now() - last_success_steady > Timing.KeepAliveMaxFailTime) {
      Log->Debugf("Forcing reconnect due to keepalive failure");
      Disconnect();
      forceAutoReconnect = false;
      expectedDisconnect.Clear();
      startAutoReconnect(evt_ctx);
    }
  }
}

std::pair<bool, bool> Client::sendKeepAlive(const base::Context& conn_ctx) {
  auto waiter = sendIQAsync(conn_ctx, infoQuery{.Namespace = "w:p", .Type = "get", .To = types::ServerJID});
  if (conn_ctx.Done()) return {false, false};
  if (!waiter) {
    Log->Warnf("Failed to send keepalive: {}", waiter.error().Text());
    return {false, true};
  }
  auto [wctx, cancel] = conn_ctx.WithTimeout(Timing.KeepAliveResponseDeadline);
  auto r = waiter->Recv(wctx);
  cancel();
  if (r && r->has_value() && (**r).Tag != "xmlstreamend" && (**r).Tag != "stream:error") return {true, true};
  if (r) return {false, false};  // the connection ended while the ping waited
  if (conn_ctx.Done()) return {false, false};
  Log->Warnf("Keepalive timed out");
  return {false, true};
}

}  // namespace pellix
