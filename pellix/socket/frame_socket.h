// The frame stream over one web socket: a 4-byte header before the first frame, then 3-byte big-endian lengths; frames
// are reassembled from messages however the service cuts them.
#pragma once

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pellix/socket/errors.h"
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

  static std::shared_ptr<FrameSocket> New(log::LoggerPtr log);
  ~FrameSocket();

  // Opens the web socket and starts the read pump; ErrDialFailed joined with the cause on failure.
  base::Status Connect(const base::Context& ctx);
  // One frame, preceded by the header while it is still pending; waits until it is written or the socket closes.
  base::Status SendFrame(ByteView frame);
  // Queues one frame and returns at once; the write's outcome arrives on the returned channel. Frames are written in
  // the order of these calls, also when a caller stops waiting.
  base::Result<base::Chan<base::Status>> StartSend(ByteView frame);
  // Code 0 drops the connection; any other code closes it with a closing handshake. A second call does nothing.
  void Close(uint16_t code);
  bool IsConnected() const;
  // Cancelled when the socket closes; bounds writes and the consumers of Frames.
  base::Context Context() const;

  void SetOnDisconnect(DisconnectHandler handler);
  // The header still to be sent (empty once the first frame went out).
  Bytes PendingHeader() const;
  const log::LoggerPtr& log() const { return log_; }

  std::string URL;
  DialOptions Options;
  // Complete received frames, handed over one at a time.
  base::Chan<Bytes> Frames{0};

 private:
  struct Conn;
  explicit FrameSocket(log::LoggerPtr log);
  void ReadPump(std::shared_ptr<Conn> conn);
  base::Status DeliverMessage(Conn& conn, ByteView msg);
  bool Deliver(Conn& conn, Bytes frame);

  log::LoggerPtr log_;
  mutable std::mutex lock_;  // serialises Connect and Close
  mutable std::mutex state_mu_;
  std::shared_ptr<Conn> conn_;
  base::Context parent_ctx_;
  base::Context cancel_ctx_;
  base::CancelFunc cancel_;
  DisconnectHandler on_disconnect_;
  bool header_pending_ = true;
  std::atomic<bool> closed_{false};

  // Reassembly state, touched only by the read pump.
  Bytes incoming_;
  size_t incoming_length_ = 0;
  size_t received_length_ = 0;
  bool assembling_ = false;
  Bytes partial_header_;
};

}  // namespace pellix::socket
