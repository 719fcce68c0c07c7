// From decrypted frames to nodes: matching answers to waiting requests, the per-connection handler queue that runs
// one node handler at a time, and the one path every outgoing node takes.
#include "base/duration.h"
#include "base/executor.h"
#include "base/select.h"
#include "base/timer.h"
#include "pellix/binary/codec.h"
#include "pellix/client.h"
#include "pellix/handler_worker.h"
#include "pellix/node_handling.h"
#include "pellix/socket/noise_socket.h"

namespace pellix {


void Client::handleFrame(const base::Context& ctx, Bytes frame, const NodeQueue& queue,
                         const std::shared_ptr<Overflow>& overflow) {
  auto unpacked = binary::Unpack(frame);
  if (!unpacked) {
    Log->Warnf("Failed to decompress frame: {}", unpacked.error().Text());
    Log->Debugf("Errored frame hex: {}", Hex(frame));
    return;
  }
  auto decoded = binary::Unmarshal(*unpacked);
  if (!decoded) {
    Log->Warnf("Failed to decode node in frame: {}", decoded.error().Text());
    Log->Debugf("Errored frame hex: {}", Hex(*unpacked));
    return;
  }
  binary::Node node = std::move(decoded->node);
  if (recvLog->Enabled(log::Level::kDebug)) recvLog->Debugf("{}", logNode(node));
  if (node.Tag == "xmlstreamend") {
    if (!expectedDisconnect.IsSet()) Log->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(ctx, node)) return;
  if (!nodeHandlers.contains(node.Tag)) {
    if (node.Tag != "ack") Log->Debugf("Didn't handle WhatsApp node {}", node.Tag);
    return;
  }
  if (ctx.Done()) return;
  std::unique_lock g(overflow->mu);
  if (overflow->pending.empty() && queue.TrySend(node)) return;
  if (queue.Size() >= queue.Capacity()) Log->Warnf("Handler queue is full, message ordering is no longer guaranteed");
  overflow->pending.push_back(std::move(node));
  if (overflow->draining) return;
  overflow->draining = true;
  // The drainer holds nothing of the client: only the queue, the pending nodes and the connection's context.
  tasks_->Post([ctx, queue, overflow] {
    for (;;) {
      std::optional<binary::Node> next;
      {
        std::lock_guard lock(overflow->mu);
        if (overflow->pending.empty()) {
          overflow->draining = false;
          return;
        }
        next = overflow->pending.front();
      }
      auto sent = queue.Send(ctx, std::move(*next));
      std::lock_guard lock(overflow->mu);
      if (!sent) {
        overflow->pending.clear();
        overflow->draining = false;
        return;
      }
      overflow->pending.pop_front();
    }
  });
}

void Client::handlerQueueLoop(const base::Context& evt_ctx, const base::Context& conn_ctx, NodeQueue queue,
                              base::Chan<std::monostate> done) {
  using Clock = std::chrono::steady_clock;
  Log->Debugf("Starting handler queue loop");
  for (;;) {
    auto received = queue.Recv(conn_ctx);
    if (!received || !received->has_value()) {
      Log->Debugf("Closing handler queue loop");
      break;
    }
    binary::Node node = std::move(**received);
    if (conn_ctx.Done()) {
      Log->Debugf("Closing handler queue loop before node handling");
      break;
    }
    auto handler = nodeHandlers.find(node.Tag);
    if (handler == nodeHandlers.end()) continue;
    base::Chan<std::monostate> handled(0);
    const NodeHandling handling(conn_ctx);
    const auto start = Clock::now();
    // The handler keeps the client alive while it runs; it never runs once the client is gone. Its answer lives as
    // long as the connection the node came on: once that has ended the service delivers the node again on the next
    // one, where a late answer would be a second one.
    handlers_->Run([weak = weak_from_this(), ctx = handling.In(evt_ctx), conn_ctx, node, handled, start,
                    fn = handler->second] {
      if (auto self = weak.lock()) {
        self->answerNode(conn_ctx, node, fn(ctx, node));
        auto took = Clock::now() - start;
        if (took > self->Timing.SlowHandler) {
          self->Log->Warnf("Node handling took {} for {}", base::FormatDuration(took), self->logNode(node));
        }
      }
      handled.Close();
    });
    base::Ticker ticker(Timing.HandlerTick);
    bool finished = false;
    bool closing = false;
    bool aside = false;
    for (int ticks = 0; ticks < Timing.HandlerTicks && !finished && !aside;) {
      base::RecvCase<std::monostate> done_case(handled);
      base::RecvCase<std::monostate> aside_case(handling.SteppedAside());
      base::RecvCase<base::SteadyTime> tick(ticker.C());
      auto which = base::Select(conn_ctx, done_case, aside_case, tick);
      if (!which) {
        Log->Warnf("Closing handler queue loop in the middle of handling {}", logNode(node));
        handlers_->Abandon();
        closing = true;
        break;
      }
      if (*which == 0) {
        finished = true;
      } else if (*which == 1) {
        // It waits for the handling of another copy: what came after it is not held behind that wait.
        aside = true;
      } else {
        ++ticks;
        Log->Warnf("Node handling is taking long for {} (started {} ago)", logNode(node),
                   base::FormatDuration(Clock::now() - start));
      }
    }
    ticker.Stop();
    if (closing) break;
    if (aside) {
      Log->Debugf("Handling later nodes on a fresh lane while {} waits", logNode(node));
      handlers_->Abandon();
    } else if (!finished) {
      Log->Warnf("Continuing handling of {} in background as it's taking too long", logNode(node));
      handlers_->Abandon();
    }
  }
  // A stream error that was still queued decides how the connection ends; everything else is dropped.
  while (auto node = queue.TryRecv()) {
    if (node->Tag == "stream:error") {
      Log->Debugf("Handling stream:error node in handler queue loop after context cancellation");
      handleStreamError(evt_ctx, *node);
    }
  }
  done.Close();
}

SentPayload Client::sendNodeAndGetData(const base::Context& ctx, const binary::Node& node) {
  std::shared_ptr<socket::NoiseSocket> sock;
  {
    std::shared_lock lock(socketLock);
    sock = socket_;
  }
  if (!sock) return base::Fail(ErrNotConnected);
  auto payload = binary::Marshal(node);
  if (!payload) return base::Fail(payload.error());
  if (sendLog->Enabled(log::Level::kDebug)) sendLog->Debugf("{}", logNode(node));
  if (auto s = sock->SendFrame(ctx, *payload); !s) return SentPayload(std::move(*payload), s.error());
  return std::move(*payload);
}

base::Status Client::sendNode(const base::Context& ctx, const binary::Node& node) {
  auto r = sendNodeAndGetData(ctx, node);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace pellix
