#include "pellix/socket/noise_socket.h"

#include <thread>

#include "pellix/socket/noise_handshake.h"

namespace pellix::socket {

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key, gcmutil::AEAD read_key,
                         FrameHandler on_frame)
    : fs_(std::move(fs)), on_frame_(std::move(on_frame)), write_key_(std::move(write_key)), read_key_(std::move(read_key)) {}

std::shared_ptr<NoiseSocket> NoiseSocket::New(std::shared_ptr<FrameSocket> fs, gcmutil::AEAD write_key,
                                              gcmutil::AEAD read_key, FrameHandler on_frame,
                                              DisconnectHandler on_disconnect) {
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(write_key), std::move(read_key), std::move(on_frame)));
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, on_disconnect](const base::Context& ctx, bool remote) {
    if (auto self = weak.lock(); self && on_disconnect) on_disconnect(ctx, self, remote);
  });
  auto [ctx, cancel] = fs->Context().WithCancel();
  ns->stop_consumer_ = cancel;
  std::thread([ns, ctx = ctx] { ns->Consume(ctx); }).detach();
  return ns;
}

void NoiseSocket::Consume(base::Context ctx) {
  for (;;) {
    auto frame = fs_->Frames.Recv(ctx);
    if (!frame || !frame->has_value()) return;
    Bytes data = std::move(**frame);
    if (read_counter_ >= counter_limit_) {
      EndForExhaustedCounter();
      return;
    }
    auto iv = GenerateIV(read_counter_++);
    auto n = read_key_.OpenInPlace(iv, data, {});
    if (!n) {
      fs_->log()->Warnf("Failed to decrypt frame: {}", n.error().Text());
      continue;
    }
    data.resize(*n);
    on_frame_(ctx, std::move(data));
  }
}

void NoiseSocket::EndForExhaustedCounter() {
  // Ending the connection lets the client's normal reconnect bring up fresh keys.
  std::thread([fs = fs_] { fs->Close(0); }).detach();
}

base::Status NoiseSocket::SendFrame(const base::Context& ctx, ByteView plaintext) {
  std::unique_lock lock(write_lock_);
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (write_counter_ >= counter_limit_) {
    EndForExhaustedCounter();
    return base::Fail(ErrCounterExhausted);
  }
  auto iv = GenerateIV(write_counter_++);
  auto ct = write_key_.Seal(iv, plaintext, {});
  if (!ct) return base::Fail(ct.error());
  auto result = fs_->StartSend(*ct);
  if (!result) return base::Fail(result.error());
  auto r = result->Recv(ctx);
  if (!r) return base::Fail(r.error());
  if (!r->has_value()) return base::Fail(ErrSocketClosed);
  return **r;
}

void NoiseSocket::Stop(bool disconnect, bool allow_on_disconnect) {
  bool expected = false;
  if (!destroyed_.compare_exchange_strong(expected, true)) return;
  if (stop_consumer_) stop_consumer_();
  if (!allow_on_disconnect) fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

}  // namespace pellix::socket
