// The encrypted frame channel left by the handshake: AES-256-GCM per frame, one counter per direction.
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
inline const base::Error ErrCounterExhausted = base::Error::New("noise frame counter exhausted, connection ended");

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  using FrameHandler = std::function<void(const base::Context&, Bytes plaintext)>;
  using DisconnectHandler = std::function<void(const base::Context&, std::shared_ptr<NoiseSocket>, bool remote)>;

  static std::shared_ptr<NoiseSocket> New(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key,
                                          gcmutil::AEAD read_key, FrameHandler on_frame,
                                          DisconnectHandler on_disconnect);

  // Encrypts and sends one frame; gives the context's error at once when it ends first (the write still goes out,
  // in order).
  base::Status SendFrame(const base::Context& ctx, ByteView plaintext);
  // Acts once: stops decrypting, optionally silences the frame socket's disconnect report, optionally closes with 1000.
  void Stop(bool disconnect, bool allow_on_disconnect);
  bool IsConnected() const { return fs_->IsConnected(); }
  const std::shared_ptr<FrameSocket>& Frames() const { return fs_; }

  // The highest counter value either direction may use; a test may lower it to reach the end quickly.
  void SetCounterLimitForTest(uint32_t limit) { counter_limit_ = limit; }

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key, gcmutil::AEAD read_key, FrameHandler on_frame);
  void Consume(base::Context ctx);
  void EndForExhaustedCounter();

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler on_frame_;
  gcmutil::AEAD write_key_;
  gcmutil::AEAD read_key_;
  uint32_t write_counter_ = 0;  // under write_lock_
  uint32_t read_counter_ = 0;   // consumer task only
  std::atomic<uint32_t> counter_limit_{UINT32_MAX};
  std::mutex write_lock_;
  std::atomic<bool> destroyed_{false};
  base::CancelFunc stop_consumer_;
};

}  // namespace pellix::socket
