// The encrypted frame channel left by the handshake: AES-256-GCM per frame, one counter per direction.
//
// Incoming frames are opened on the frame socket's io thread and handed to the frame handler there, one at a time and
// in order. The frame handler and the disconnect handler therefore run on the io thread: they must not block, and must
// neither stop nor close the socket, nor drop the last reference to it, inline; hand such work to a task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "pellix/socket/frame_socket.h"
#include "pellix/util/gcmutil/gcmutil.h"

namespace pellix::socket {

// A nonce must never repeat under one key, so a connection ends before its counter would wrap.
inline const base::Error& ErrCounterExhausted = base::Error::Sentinel("noise frame counter exhausted, connection ended");

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  using FrameHandler = std::function<void(const base::Context&, Bytes plaintext)>;
  using DisconnectHandler = std::function<void(const base::Context&, std::shared_ptr<NoiseSocket>, bool remote)>;

  static std::shared_ptr<NoiseSocket> New(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key,
                                          gcmutil::AEAD read_key, FrameHandler on_frame,
                                          DisconnectHandler on_disconnect);
  ~NoiseSocket();

  // Encrypts one frame and queues it behind the frames sent before it (frames leave in counter order); gives the
  // context's error when it had already ended, or when it ends while the queue is full.
  base::Status SendFrame(const base::Context& ctx, ByteView plaintext);
  // Acts once: stops decrypting, optionally silences the frame socket's disconnect report, optionally closes with 1000.
  void Stop(bool disconnect, bool allow_on_disconnect);
  bool IsConnected() const { return fs_->IsConnected(); }
  const std::shared_ptr<FrameSocket>& Frames() const { return fs_; }

  // The highest counter value either direction may use; a test may lower it to reach the end quickly.
  void SetCounterLimitForTest(uint32_t limit);

 private:
  // The read side, owned by the frame handler on the io thread; it refers to no socket, so the io thread never holds
  // the last reference to one.
  struct Reader;

  NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key, std::shared_ptr<Reader> reader);

  std::shared_ptr<FrameSocket> fs_;
  std::shared_ptr<Reader> reader_;
  gcmutil::AEAD write_key_;     // under write_lock_
  uint32_t write_counter_ = 0;  // under write_lock_
  std::mutex write_lock_;       // one outgoing frame at a time, so that they leave in counter order
  std::atomic<bool> destroyed_{false};
};

}  // namespace pellix::socket
