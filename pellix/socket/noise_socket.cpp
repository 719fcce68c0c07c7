/*
 * Seals outgoing frames in SendFrame and opens incoming ones in Reader::Open, with a separate key
 * and counter for the two directions. New wires both into the FrameSocket: its frame handler
 * shares ownership of the Reader, which can therefore outlive the NoiseSocket. The limit lives in
 * the Reader but bounds both counters.
 */
#include "pellix/socket/noise_socket.h"

#include "pellix/socket/noise_handshake.h"

namespace pellix::socket {

struct NoiseSocket::Reader {
  Reader(gcmutil::AEAD k, FrameHandler f, log::LoggerPtr l) : key(std::move(k)), on_frame(std::move(f)), log(std::move(l)) {}

  gcmutil::AEAD key;
  uint32_t counter = 0;  // io thread only
  std::atomic<uint32_t> limit{UINT32_MAX};
  std::atomic<bool> stopped{false};
  FrameHandler on_frame;
  log::LoggerPtr log;
  // Given to the frame handler; cancelled by Stop and by the end of the connection.
  base::Context ctx;
  base::CancelFunc stop;

  // False ends the connection.
  bool Open(std::span<uint8_t> frame) {
    // After Stop, late frames are dropped without ending the connection; whether to close it was
    // Stop's decision.
    if (stopped) return true;
    if (counter >= limit) {
      // Ending the connection lets the client's normal reconnect bring up fresh keys.
      stopped = true;
      return false;
    }
    // The counter moves before the outcome is known, so a frame that fails to open still uses up
    // its number and the next one stays in step with the sender.
    auto iv = GenerateIV(counter++);
    // A frame shorter than the tag would wrap the unsigned subtraction to a huge size.
    Bytes plaintext(frame.size() < gcmutil::kTagSize ? 0 : frame.size() - gcmutil::kTagSize);
    if (auto s = key.OpenTo(iv, frame, {}, plaintext); !s) {
      log->Warnf("Failed to decrypt frame: {}", s.error().Text());
      return true;
    }
    on_frame(ctx, std::move(plaintext));
    return true;
  }
};

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key, std::shared_ptr<Reader> reader)
    : fs_(std::move(fs)), reader_(std::move(reader)), write_key_(std::move(write_key)) {}

NoiseSocket::~NoiseSocket() {
  if (reader_->stop) reader_->stop();
}

std::shared_ptr<NoiseSocket> NoiseSocket::New(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key,
                                              gcmutil::AEAD read_key, FrameHandler on_frame,
                                              DisconnectHandler on_disconnect) {
  auto reader = std::make_shared<Reader>(std::move(read_key), std::move(on_frame), fs->log());
  std::tie(reader->ctx, reader->stop) = fs->Context().WithCancel();
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(write_key), reader));
  // The frame socket keeps this callback and the NoiseSocket keeps the frame socket, so a strong
  // reference here would be a cycle.
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, on_disconnect](const base::Context& ctx, bool remote) {
    // The reference goes to the handler, which keeps it (on a task) or lets it go.
    if (auto self = weak.lock(); self && on_disconnect) on_disconnect(ctx, std::move(self), remote);
  });
  fs->SetFrameHandler([reader](std::span<uint8_t> frame) { return reader->Open(frame); });
  return ns;
}

void NoiseSocket::SetCounterLimitForTest(uint32_t limit) { reader_->limit = limit; }

base::Status NoiseSocket::SendFrame(const base::Context& ctx, ByteView plaintext) {
  std::unique_lock lock(write_lock_);
  // Checked under the lock: a sender whose context ended while it waited uses up no counter.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  // With a limit of 2, counters 0 and 1 are used and the third send ends the connection.
  if (write_counter_ >= reader_->limit) {
    fs_->Abort();
    return base::Fail(ErrCounterExhausted);
  }
  auto iv = GenerateIV(write_counter_++);
  return fs_->SendFrameWith(ctx, plaintext.size() + gcmutil::kTagSize,
                            [&](std::span<uint8_t> out) { return write_key_.SealTo(iv, plaintext, {}, out); });
}

void NoiseSocket::Stop(bool disconnect, bool allow_on_disconnect) {
  bool expected = false;
  // The first call's flags win; later calls return without looking at theirs.
  if (!destroyed_.compare_exchange_strong(expected, true)) return;
  reader_->stopped = true;
  if (reader_->stop) reader_->stop();
  // The handler goes before Close, so that this close is not reported.
  if (!allow_on_disconnect) fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

}  // namespace pellix::socket
