// The frame stream over one web socket: a 4-byte header before the first frame, then 3-byte big-endian lengths; frames
// are reassembled from messages however the service cuts them.
//
// Threads: each connection has one io thread, a joinable member joined by Close or the destructor. It reads, reassembles
// and hands each frame to the frame handler (or, before one is set, to Frames), and it carries the writes. Senders
// frame into one buffer and queue it; the io thread is woken only when no write is in flight, and writes queued frames
// back to back in the order they were sent.
//
// The frame handler and the disconnect handler run on the io thread. They must not block, and must neither close the
// socket nor drop the last reference to it inline: hand such work to a task of your own.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "pellix/socket/errors.h"
#include "pellix/socket/frame_queue.h"
#include "pellix/socket/ws_transport.h"
#include "pellix/util/bytes.h"
#include "pellix/util/log/logger.h"

namespace pellix::socket {

// The connection header: "WA", 6, 3. Sent once in front of the first frame; also the Noise prologue.
inline constexpr std::array<uint8_t, 4> WAConnHeader = {0x57, 0x41, 0x06, 0x03};
inline constexpr size_t FrameMaxSize = 1u << 24;

class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  using DisconnectHandler = std::function<void(const base::Context&, bool remote)>;
  // One complete frame, on the io thread; the view lasts for the call and may be changed in place. Returning false
  // ends the connection as a drop.
  using FrameHandler = std::function<bool(std::span<uint8_t> frame)>;

  static std::shared_ptr<FrameSocket> New(log::LoggerPtr log);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Opens the web socket and starts reading; ErrDialFailed joined with the cause on failure.
  base::Status Connect(const base::Context& ctx);
  // One frame, preceded by the header while it is still pending. Returns once the frame is queued behind the writes
  // before it; a failed write ends the connection (the disconnect handler hears of it) and later sends fail.
  base::Status SendFrame(ByteView frame);
  // The same for a frame of `size` bytes that `fill` writes straight into the outgoing buffer. When more than a few
  // megabytes wait to be written, waits for room until `ctx` (or the socket) ends.
  template <class Fill>
  base::Status SendFrameWith(const base::Context& ctx, size_t size, Fill&& fill);
  // Code 0 drops the connection; any other code closes it with a closing handshake. Waits for the io thread to end
  // (unless called on it). A second call does nothing.
  void Close(uint16_t code);
  // Drops the connection without waiting; the disconnect handler hears of it as a remote end.
  void Abort();
  bool IsConnected() const;
  // Cancelled when the connection ends; bounds writes and the consumers of Frames.
  base::Context Context() const;

  // An end that came while no handler was set is reported to the next handler installed, on the installing thread.
  void SetOnDisconnect(DisconnectHandler handler);
  // From now on frames go to `handler` on the io thread, starting with those still held in Frames.
  void SetFrameHandler(FrameHandler handler);
  // The header still to be sent (empty once the first frame went out).
  Bytes PendingHeader() const;
  const log::LoggerPtr& log() const { return log_; }

  std::string URL;
  DialOptions Options;
  // Frames received while no frame handler is set, one at a time in order.
  FrameQueue Frames;

 private:
  class Conn;
  explicit FrameSocket(log::LoggerPtr log);
  base::Status CheckSize(size_t size) const;
  std::shared_ptr<Conn> CurrentConn() const;
  // Queues a framed message: `message` holds 4 spare bytes, the 3-byte length and the frame.
  base::Status Enqueue(const base::Context* ctx, Bytes message);

  struct Hooks;

  log::LoggerPtr log_;
  std::mutex lock_;              // serialises Connect and Close
  mutable std::mutex state_mu_;  // guards conn_ and ctx_
  std::shared_ptr<Conn> conn_;
  base::Context ctx_;
  // The handlers, shared with every connection this socket opens.
  std::shared_ptr<Hooks> hooks_;
};

template <class Fill>
base::Status FrameSocket::SendFrameWith(const base::Context& ctx, size_t size, Fill&& fill) {
  if (!IsConnected()) return base::Fail(ErrSocketClosed);
  if (auto s = CheckSize(size); !s) return s;
  Bytes message(7 + size);
  if (auto s = fill(std::span<uint8_t>(message.data() + 7, size)); !s) return s;
  return Enqueue(&ctx, std::move(message));
}

}  // namespace pellix::socket
